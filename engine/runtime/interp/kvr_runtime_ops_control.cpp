// Handlers of control: postconditionals, IF and ELSE, HALT, the prefix, the safe point
// count, and the codes that raise: by their nature, because they are not assigned, or
// because their work is not built yet (UNIMPLEMENTED).
#include <string>

#include "engine/compiler/kvr_parser_spelling.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/core/rt_oper.h"
#include "engine/storage/shared/db_terminate.h"

namespace kovra {

namespace {

// The code that raised, as its error's value: "239", or "254 80" after the prefix.
const Value* code_text(int main, int extended = -1) {
  std::string text = std::to_string(main);
  if (extended >= 0) text.append(" ").append(std::to_string(extended));
  return rt_var_push_bytes(text.size(), text.data());
}

// What a line asked for that is not built or not wired, as its error's value: the function, command
// or operator by its M name ("$LENGTH", "JOB"), the code when none compiles to it.
const Value* opcode_spelling_text(int main, int extended = -1) {
  const std::string spelling = kvr_parser_opcode_spelling(main, extended);
  if (spelling.empty()) return code_text(main, extended);
  return rt_var_push_bytes(spelling.size(), spelling.data());
}

// The extended code just read by the prefix.
int extended_code(const RunState& r) { return r.tape->data[r.tape->read_pos - 1]; }

}  // namespace

bool kvr_op_postcond(RunState& r) {
  const uint16_t skip = tape_u16(r);
  // A comparison's answer is an int32: its truth at once.
  const Value* condition = pop_value();
  const bool holds = rt_var_kind(condition) == vk_int32 ? rt_var_int32(condition) != 0 : rt_oper_truth(condition);
  kvr_runtime_reset_stacks_to(*rt_frame_current());
  // The distance counts from the operand; one never patched (0) skips nothing.
  if (!holds && skip >= 2) tape_skip(r, skip - 2u);
  return true;
}

bool kvr_op_if_test(RunState& r) {
  kvr_runtime_reset_stacks();
  return kvr_f_test_get() || kvr_runtime_end_of_line(r);
}

bool kvr_op_if(RunState& r) {
  const bool truth = rt_oper_truth(pop_value());
  kvr_f_test_set(truth);
  kvr_runtime_reset_stacks();
  return truth || kvr_runtime_end_of_line(r);
}

bool kvr_op_else(RunState& r) {
  kvr_runtime_reset_stacks();
  return !kvr_f_test_get() || kvr_runtime_end_of_line(r);
}

bool kvr_op_if_then(RunState& r) {
  const uint8_t op = tape_u8(r);
  if (rt_oper_truth(pop_value())) {
    r.opcode = op;
    return kvr_runtime_main_table[op](r);
  }
  rt_stack_pop();
  return true;
}

bool kvr_op_end_of_line(RunState& r) { return kvr_runtime_end_of_line(r); }

bool kvr_op_return_code(RunState& r) {
  const uint32_t position = tape_u32(r);
  const uint32_t length = tape_u32(r);
  r.tape->read_pos = int32_t(position);
  r.tape->length = int32_t(length);
  return true;
}

bool kvr_op_halt(RunState&) {
  kvr_runtime_reset_stacks();
  rt_raise_terminate();
}

bool kvr_op_prefix(RunState& r) { return kvr_runtime_ext_table[tape_u8(r)](r); }

bool kvr_op_invalid(RunState& r) {
  tape_skip(r, 1);
  rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode, code_text(r.opcode));
}

bool kvr_op_bytecode(RunState& r) { rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode, code_text(r.opcode)); }

bool kvr_op_ext_bytecode(RunState& r) {
  rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode, code_text(r.opcode, extended_code(r)));
}

bool kvr_op_unimplemented(RunState& r) {
  rt_raise_kind(ek_unimplemented, "kvr_runtime", rl_unimplemented, opcode_spelling_text(r.opcode));
}

bool kvr_op_ext_unimplemented_args(RunState& r) {
  const int code = extended_code(r);
  rt_stack_pop_n(tape_u8(r));
  rt_raise_kind(ek_unimplemented, "kvr_runtime", rl_unimplemented, opcode_spelling_text(r.opcode, code));
}

bool kvr_op_ext_unimplemented(RunState& r) {
  rt_raise_kind(ek_unimplemented, "kvr_runtime", rl_unimplemented, opcode_spelling_text(r.opcode, extended_code(r)));
}

}  // namespace kovra
