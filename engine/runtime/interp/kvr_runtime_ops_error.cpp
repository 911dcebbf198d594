// Handlers of the error and frame variables: $ECODE, $ZERROR, $ETRAP, $ZTRAP, $ESTACK,
// $STACK, $QUIT, $ZNAME, $TEST and their NEW forms; ZTRAP and a stored line's SYNTAX.
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "engine/runtime/interp/rt_error_trap.h"
#include "engine/runtime/interp/rt_frame.h"

namespace kovra {

bool kvr_op_ecode(RunState&) { return push_result(rt_error_get_ecode()); }
bool kvr_op_zerror(RunState&) { return push_result(rt_zerror_get()); }
bool kvr_op_etrap(RunState&) { return push_result(rt_error_etrap()); }
bool kvr_op_ztrap_value(RunState&) { return push_result(rt_ztrap_get()); }
// Reads the field of the current frame that kvr_op_new_estack sets to 0, so the answer belongs to
// the running level.
bool kvr_op_estack(RunState&) { return push_result(rt_var_push_int(rt_frame_current()->estack)); }
bool kvr_op_stack_level(RunState&) { return push_result(kvr_f_stack_level()); }

// The one-argument form has only the level on the stack; a null fills the item's place in the call
// it shares with kvr_op_stack2.
bool kvr_op_stack1(RunState&) { return push_result(rt_func_stack_get(pop_value(), nullptr)); }

bool kvr_op_stack2(RunState&) {
  // Operands come off in reverse: the item was pushed last, so it must be popped before the level.
  const Value* item = rt_stack_pop();
  const Value* level = pop_value();
  return push_result(rt_func_stack_get(level, kvr_runtime_util_get(item)));
}

bool kvr_op_quit_flag(RunState&) { return push_result(kvr_f_quit()); }

bool kvr_op_zname(RunState&) {
  const CountedName& routine = rt_frame_current()->routine;
  // The name is counted, so its length goes along with the bytes.
  return push_result(rt_var_push_bytes(routine.length, routine.bytes));
}

bool kvr_op_test_value(RunState&) { return push_result(kvr_f_test()); }

bool kvr_op_new_etrap(RunState&) {
  rt_error_new_etrap();
  return true;
}

bool kvr_op_new_etrap_value(RunState&) {
  rt_error_set_etrap_here(pop_value());
  // The cut comes after the call because the popped value may still lie on the stacks being reset;
  // kvr_op_new_etrap takes no operand and cuts nothing.
  kvr_runtime_reset_stacks();
  return true;
}

bool kvr_op_new_estack(RunState&) {
  rt_frame_current()->estack = 0;
  return true;
}

bool kvr_op_new_test(RunState&) {
  kvr_f_test_keep();
  return true;
}

bool kvr_op_new_test_value(RunState&) {
  kvr_f_test_set_level(pop_value());
  // As with $ETRAP, the operand is used before the stacks are cut.
  kvr_runtime_reset_stacks();
  return true;
}

// The raise leaves the handler, so no result is returned.
bool kvr_op_ztrap(RunState&) { rt_raise_ztrap(pop_value()); }

bool kvr_op_ztrap_plain(RunState&) { rt_raise_kind(ek_ztrap, "kvr_runtime", rl_ztrap); }

bool kvr_op_syntax_error(RunState&) { rt_raise_kind(ek_syntax, "kvr_runtime", rl_syntax, pop_value()); }

}  // namespace kovra
