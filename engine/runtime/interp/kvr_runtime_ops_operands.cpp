// A built-in called with its operands (op_call_operands, op_set_local_call_operands):
// its arguments, constants and unsubscripted locals, read from the tape straight into
// the call, none pushed or fetched; the result pushed, or SET into a local at its site.
#include "engine/core/kvr_opcodes.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/vars/kvr_local.h"

namespace kovra {

namespace {

// A u16 operand, little-endian as the tape holds it.
inline uint16_t u16_at(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// One operand read (kvr_opcode_operand_read) at the cursor, stepped past: a constant in
// the pool or in line, or a local's value in place. The cursor stays in a register; the
// tape's read position is moved once, after the last operand.
[[gnu::always_inline]] inline const Value* operand(uint8_t*& at) {
  const auto op = static_cast<Opcode>(*at++);
  if (op == Opcode::op_push_inline_view) {
    const Value* v = rt_var_at(at);
    at += rt_var_size(v);
    return v;
  }
  uint8_t* slot = at;
  switch (op) {
    case Opcode::op_local_view_inline: {
      const Value* name = rt_var_at(at + kSiteSlotSize);
      at += kSiteSlotSize + 2 + rt_var_string_length(name);
      return kvr_local_read_at(slot, name);
    }
    case Opcode::op_local_view_pool8:
      at += kSiteSlotSize + 1;
      return kvr_local_read_at(slot, kvr_runtime_pool_value(slot[kSiteSlotSize]));
    case Opcode::op_local_view_pool16:
      at += kSiteSlotSize + 2;
      return kvr_local_read_at(slot, kvr_runtime_pool_value(u16_at(slot + kSiteSlotSize)));
    case Opcode::op_push_pool8:
      at += 1;
      return kvr_runtime_pool_value(slot[0]);
    case Opcode::op_push_pool16:
      at += 2;
      return kvr_runtime_pool_value(u16_at(slot));
    default: rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode);
  }
}

// The built-in of the code on the tape called with its operands, read in source order.
const Value* call_with_operands(RunState& r) {
  OpLenta& tape = *r.tape;
  uint8_t* at = tape.data + tape.read_pos;
  const uint8_t code = *at++;
  const Value* given[kMaxCallArguments];
  const int count = kvr_opcode_call_arguments(code);
  for (int i = 0; i < count; ++i) given[i] = operand(at);
  tape.read_pos = int32_t(at - tape.data);
  return kvr_runtime_operand_call_table[code](given);
}

}  // namespace

bool kvr_op_call_operands(RunState& r) { return push_result(call_with_operands(r)); }

bool kvr_op_set_local_call_operands(RunState& r) {
  const Value* result = call_with_operands(r);
  uint8_t* slot = tape_site(r);
  kvr_runtime_set_local_at(slot, tape_name(r), result);
  return cut_and_go_on();
}

}  // namespace kovra
