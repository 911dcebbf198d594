// A built-in called with its operands (op_call_operands, op_set_local_call_operands):
// its arguments, constants and unsubscripted locals, read from the tape straight into
// the call, none pushed or fetched; the result pushed, or SET into a local at its site.
#include "engine/core/kvr_opcodes.h"
#include "engine/runtime/interp/kvr_runtime_operands.h"

namespace kovra {

namespace {

// The built-in of the code on the tape called with its operands, read in source order;
// the tape's read position moved past them once.
[[gnu::always_inline]] inline const Value* call_with_operands(RunState& r) {
  OpLenta& tape = *r.tape;
  uint8_t* const code = tape.data + tape.read_pos;
  const OperandResult call = kvr_runtime_operand_call_table[*code](code + 1);
  tape.read_pos = int32_t(call.at - tape.data);
  return call.value;
}

}  // namespace

bool kvr_op_call_operands(RunState& r) { return push_result(call_with_operands(r)); }

// The site and name follow the operands: read at the same cursor, the read position
// moved once past all of them before the store. The operands push nothing on the
// EvalStack, so the SET's temporaries are what the StringStack gained since its start:
// cut back to that mark, without looking the frame up.
bool kvr_op_set_local_call_operands(RunState& r) {
  const StackMark start = rt_var_stack_mark();
  OpLenta& tape = *r.tape;
  uint8_t* const code = tape.data + tape.read_pos;
  const OperandResult call = kvr_runtime_operand_call_table[*code](code + 1);
  uint8_t* slot = call.at;
  const Value* name = rt_var_at(slot + kSiteSlotSize);
  tape.read_pos = int32_t(slot + kSiteSlotSize + 2 + rt_var_string_length(name) - tape.data);
  kvr_runtime_set_local_at(slot, name, call.value);
  rt_var_stack_restore(start);
  return true;
}

}  // namespace kovra
