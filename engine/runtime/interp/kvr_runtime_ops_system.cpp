// Handlers of the process's special variables: time, process and GUID, transaction
// level, namespace.
#include <string>

#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/storage/shared/rt_horolog.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/vars/rt_namespace.h"
#include "engine/storage/base/db_guid.h"
#include "engine/storage/shared/db_name_context.h"

namespace kovra {

bool kvr_op_horolog(RunState&) { return push_result(rt_horolog_push()); }
bool kvr_op_ztimestamp(RunState&) { return push_result(rt_horolog_utc()); }
bool kvr_op_ztimezone(RunState&) { return push_result(rt_horolog_zone()); }
bool kvr_op_zhorolog(RunState&) { return push_result(rt_zhorolog()); }
bool kvr_op_job_id(RunState&) { return push_result(kvr_f_job()); }

bool kvr_op_zguid(RunState&) {
  const std::string text = util_new_guid_text();
  // Only a kernel without a random source gives none: an error, not an empty GUID.
  if (text.empty()) rt_raise_kind(ek_function, "kvr_runtime", rl_zguid);
  return push_result(rt_var_push_bytes(text.size(), text.data()));
}

bool kvr_op_tlevel(RunState&) { return push_result(rt_var_push_int(rt_name_utils_context().tlevel)); }

bool kvr_op_znspace_value(RunState&) { return push_result(rt_name_utils_push_namespace()); }

bool kvr_op_znspace(RunState&) {
  rt_namespace_switch(pop_value());
  kvr_runtime_reset_stacks();
  return true;
}

}  // namespace kovra
