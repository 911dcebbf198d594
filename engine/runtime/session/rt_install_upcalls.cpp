/*
 * Fills the slots through which lower layers call up into the interpreter, job, debugger and
 * device code. Two local adapters precede the installer: one passes a job information request on,
 * the other turns the string store's variable operations into runtime calls. A slot must be filled
 * before code that calls it runs, so the installer belongs at program start.
 */
#include "engine/runtime/session/rt_install_upcalls.h"

#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev_com.h"
#include "engine/devices/rt_dev.h"
#include "engine/devices/rt_dev_file.h"
#include "engine/devices/rt_dev_mem.h"
#include "engine/devices/rt_dev_pipe.h"
#include "engine/devices/rt_dev_prn.h"
#include "engine/devices/rt_dev_store.h"
#include "engine/devices/rt_dev_tcp.h"
#include "engine/devices/rt_dev_timed.h"
#include "engine/functions/rt_func_view_db.h"
#include "engine/functions/rt_func_view_file.h"
#include "engine/functions/rt_func_view_dbg.h"
#include "engine/functions/rt_func_view_rou.h"
#include "engine/functions/rt_func_view_runtime.h"
#include "engine/runtime/debug/rt_debug.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_routine_cache_store.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/runtime/interp/rt_compile_routine.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "engine/runtime/interp/kvr_debug_upcalls.h"
#include "engine/runtime/interp/kvr_dispatch_upcalls.h"
#include "engine/runtime/interp/kvr_text_line_upcall.h"
#include "engine/runtime/process/rt_listener_upcalls.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/interp/rt_func_text.h"
#include "engine/runtime/process/rt_env.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/process/rt_jobinfo.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/runtime/ssvn/kvr_ssvn.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/runtime/zdll/rt_zdll.h"
#include "engine/runtime/zdll/rt_zdll_api.h"
#include "engine/runtime/zdll/rt_zdll_device.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

namespace {

void serve_request(ProcessContext* context) { rt_jobinfo_serve(context); }

// The string store's variable operations through the reference dispatch, the naked
// indicator kept as M code had it.
const Value* store_variable(VariableOp op, const Value* ref, const Value* value) {
  // Lives to the end of the function, so the naked indicator is put back on every return and also
  // when an operation raises an error.
  const NakedSave keep;
  switch (op) {
    case vo_get_defined: return kvr_runtime_util_get_defined(ref, false);
    // The slot needs a result for each operation; a set hands back the value it was given.
    case vo_set: kvr_runtime_util_set(ref, value); return value;
    case vo_order: return kvr_runtime_util_order(ref, nullptr);
    case vo_data: return kvr_runtime_util_data(ref);
    // vo_get, vo_query and vo_kill have no case above and end here as unimplemented, with the
    // reference as the error's text. An operation newly used by the string store needs its own
    // case first.
    default: rt_raise_kind(ek_unimplemented, "rt_dev_store", 0, ref);
  }
}

}  // namespace

void rt_install_upcalls() {
  db_safe_point_upcall.install(rt_proc_safe_point);
  db_check_interrupt_upcall.install(rt_dev_check_interrupt);
  db_drop_routine.install(kvr_routine_cache_drop);
  rt_error_frame_place.install(rt_error_frames_place);
  rt_error_frame_item.install(rt_error_set_frame_ecode);
  rt_dev_set_test.install(kvr_f_test_set);
  rt_func_view_compile_routine.install(rt_compile_routine);
  // The same setter store_variable uses, but installed directly, without a NakedSave around it.
  rt_func_view_set_variable.install(kvr_runtime_util_set);
  rt_func_view_env_count.install(rt_env_count);
  rt_func_view_env_nth.install(rt_env_get_nth);
  rt_func_view_env_get.install(rt_env_get);
  rt_func_view_library_call_code.install(rt_zdll_last_call_code);
  rt_func_view_keep_child.install(rt_job_keep_child);
  kvr_text_line.install(rt_func_text_frame_line);
  kvr_local_set_bit.install(kvr_local_set_bit_node);
  // References of kind rk_ssvn come in here. The dispatcher's `a` is a value target for vo_data
  // but a direction for vo_order and vo_query.
  kvr_ssvn_access.install(kvr_ssvn_dispatch);
  rt_job_info_request.install(serve_request);
  rt_debug_serve_command.install(rt_debug_serve);
  rt_debug_clear_breakpoints.install(rt_debug_drop_breakpoints);
  kvr_debug_place.install(rt_debug_place_hook);
  // SessionLine::run calls this slot after compiling and before executing each non-empty line.
  kvr_debug_attach.install(rt_debug_attach_at_start);
  rt_proc_frozen_step.install(rt_debug_frozen_step);
  rt_func_view_debug.install(rt_debug_view_command);
  rt_dev_open_dll.install(rt_zdll_open_device);
  // rt_dev_kind_open gives the slot belonging to one device kind, so each kind is paired with its
  // own opener. DLL devices do not go by kind here; they have the separate slot above.
  rt_dev_kind_open(dk_file)->install(rt_dev_file_open);
  rt_dev_kind_open(dk_com)->install(rt_dev_com_open);
  rt_dev_kind_open(dk_prn)->install(rt_dev_prn_open);
  rt_dev_kind_open(dk_store)->install(rt_dev_store_open);
  rt_dev_store_variable.install(store_variable);
  rt_dev_kind_open(dk_tcp)->install(rt_dev_tcp_open);
  rt_dev_kind_open(dk_pipe)->install(rt_dev_pipe_open);
  // Both reaping slots of the pipe device lead into the job code, which keeps the handling of
  // ended children in one module.
  rt_dev_pipe_reap_later.install(rt_job_reap_later);
  rt_dev_pipe_reap_ended.install(rt_job_reap_ended_children);
  rt_dev_kind_open(dk_mem)->install(rt_dev_mem_open);
  // Users' libraries get the engine interface's address from now on.
  rt_zdll_api_set();
}

}  // namespace kovra
