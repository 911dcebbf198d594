// Handlers of the listings: ZWRITE of a reference, ZPRINT, and $TEXT's line.
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/interp/rt_func_text.h"
#include "engine/runtime/interp/rt_routine_print.h"
#include "engine/runtime/vars/rt_zwrite.h"

namespace kovra {

namespace {

// A place of ZPRINT or $TEXT: the call record that op 200 made.
const CallRecord* pop_place() {
  const Value* v = rt_stack_pop();
  if (v == nullptr || rt_var_kind(v) != vk_call) rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode, v);
  return reinterpret_cast<const CallRecord*>(v);
}

}  // namespace

bool kvr_op_zwrite(RunState&) {
  rt_zwrite_command(kvr_runtime_util_resolve_naked(rt_stack_pop()));
  return cut_and_go_on();
}

bool kvr_op_zprint_all(RunState&) {
  rt_routine_print(nullptr, nullptr);
  return cut_and_go_on();
}

bool kvr_op_zprint(RunState&) {
  const CallRecord* to = pop_place();
  const CallRecord* from = pop_place();
  rt_routine_print(from, to);
  return cut_and_go_on();
}

bool kvr_op_text(RunState&) { return push_result(rt_func_text_line(*pop_place())); }

}  // namespace kovra
