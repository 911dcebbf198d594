// The process's local-variable area (db_dynmem.h's LocalVarsMemory in its
// ProcessContext), formatted once with frame 0's roots reset, and the reset of a frame's
// roots.
#include "engine/core/rt_stack.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_process_context.h"

namespace kovra {

namespace {

LocalVarsMemory& area_object() {
  static LocalVarsMemory area;
  return area;
}

}  // namespace

// The area once it is open: the look-up of every local access reads this alone.
LocalVarsMemory* g_open_local_area = nullptr;

// Starts at 1: a kept node of generation 0 is none.
uint64_t g_locals_generation = 1;

void dynmem_local_area_open() {
  if (g_open_local_area != nullptr) return;
  ProcessContext* context = shm_get_process_context();
  LocalVarsMemory& area = area_object();
  area.attach(context, true, uint32_t(context->storage));
  dynmem_init_roots(*reinterpret_cast<StackFrame*>(process_context_frame(context, 0)));
  g_open_local_area = &area;
}

void dynmem_init_roots(StackFrame& frame) {
  rt_frame_locals_changed();
  frame.new_tree = kNullOffset;
  frame.kept_tree = kNullOffset;
  frame.link_tree = kNullOffset;
  frame.var_tree = kNullOffset;
  frame.new_all = 0;
  frame.for_list = nullptr;
  frame.saved_string_top = rt_var_stack_mark();
  frame.saved_eval_depth = int32_t(rt_stack_depth());
}

}  // namespace kovra
