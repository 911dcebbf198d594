// The operands of a built-in called with them (op_call_operands,
// op_set_local_call_operands): each a read as it would stand alone on the tape, read at
// a cursor, and the calls that read them. For the interpreter's own files.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

#include "engine/core/kvr_opcodes.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/storage/routines/kvr_routine_object.h"

namespace kovra {

// One operand at the cursor, stepped past: a read (kvr_opcode_operand_read), a constant
// in the pool or in line or a local's value in place, or a built-in called with operands
// of its own (op_call_operands), its result. The cursor stays in a register; the tape's
// read position is moved once, after the last operand.
[[gnu::always_inline]] inline const Value* kvr_runtime_operand(uint8_t*& at) {
  const auto op = static_cast<Opcode>(*at++);
  uint8_t* slot = at;
  // The two commonest first, each one compare: a constant in line (a string, or an int32:
  // its size without the kinds' table) and a local named in line.
  if (op == Opcode::op_push_inline_view) {
    const Value* v = rt_var_at(at);
    const int kind = rt_var_kind(v);
    at += kind >= 0 ? std::size_t(kind) + 2 : kind == vk_int32 ? 6 : rt_var_size(v);
    return v;
  }
  if (op == Opcode::op_local_view_inline) {
    const Value* name = rt_var_at(at + kSiteSlotSize);
    at += kSiteSlotSize + 2 + rt_var_string_length(name);
    return kvr_local_read_at(slot, name);
  }
  switch (op) {
    case Opcode::op_local_view_pool8:
      at += kSiteSlotSize + 1;
      return kvr_local_read_at(slot, kvr_runtime_pool_value(slot[kSiteSlotSize]));
    case Opcode::op_local_view_pool16:
      at += kSiteSlotSize + 2;
      return kvr_local_read_at(slot, kvr_runtime_pool_value(kvr_load_u16(slot + kSiteSlotSize)));
    case Opcode::op_push_pool8:
      at += 1;
      return kvr_runtime_pool_value(slot[0]);
    case Opcode::op_push_pool16:
      at += 2;
      return kvr_runtime_pool_value(kvr_load_u16(slot));
    case Opcode::op_call_operands: {
      // Its result lives until the statement's end, as a pushed one would.
      const OperandResult call = kvr_runtime_operand_call_table[slot[0]](at + 1);
      at = call.at;
      return call.value;
    }
    default: rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode);
  }
}

// The built-in called with its `Given` arguments read at the cursor in source order, the
// arguments it takes beyond them absent (null).
// Each operand read in line, in the order the braces give, straight into the call's
// arguments.
template <auto Function, std::size_t Given>
OperandResult kvr_call_operands(uint8_t* at) {
  constexpr std::size_t arity = FunctionArity<decltype(Function)>::value;
  static_assert(Given <= arity);
  const Value* value = [&at]<std::size_t... I>(std::index_sequence<I...>) {
    const std::array<const Value*, arity> args{(I < Given ? kvr_runtime_operand(at) : nullptr)...};
    return std::apply(Function, args);
  }(std::make_index_sequence<arity>());
  return {value, at};
}
template <const Value* (*Operator)(const Value*, const Value*)>
OperandResult kvr_call_operands_binary(uint8_t* at) {
  const Value* left = kvr_runtime_operand(at);
  const Value* right = kvr_runtime_operand(at);
  return {Operator(left, right), at};
}

}  // namespace kovra
