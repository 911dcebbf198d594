// The steps of $BITLOGIC: not, and, or over checked operands, and the end step that
// stores the result in its shorter form.
#include <cstring>

#include "engine/functions/rt_func_bit.h"
#include "engine/functions/rt_func_bit_internal.h"

namespace kovra {

namespace {

// and / or: the shorter operand's bits (the first when both are as long) copied into the
// result, the longer one's data combined into them byte by byte.
template <class Combine>
const Value* combine(const Value* a, const Value* b, Combine op) {
  const BitOperand first = rt_bit_operand(a);
  const BitOperand second = rt_bit_operand(b);
  const bool first_shorter = first.bits <= second.bits;
  const BitOperand& shorter = first_shorter ? first : second;
  const BitOperand& longer = first_shorter ? second : first;
  unsigned char* data;
  Value* result = rt_bit_new_plain(longer.bits, &data);
  rt_bit_operand_expand(shorter, data);
  rt_bit_clear_spare(data, shorter.bits);
  const unsigned char* other = rt_bit_operand_data(longer);
  const std::size_t bytes = rt_bit_bytes(longer.bits);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = op(data[i], other[i]);
  rt_bit_clear_spare(data, longer.bits);
  return result;
}

}  // namespace

const Value* rt_func_bit_not(const Value* s) {
  const BitOperand operand = rt_bit_operand(s);
  if (operand.absent()) return rt_var_push_bytes(0, nullptr);
  unsigned char* data;
  Value* result = rt_bit_new_plain(operand.bits, &data);
  rt_bit_operand_expand(operand, data);
  const std::size_t bytes = rt_bit_bytes(operand.bits);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(~data[i]);
  rt_bit_clear_spare(data, operand.bits);
  return result;
}

const Value* rt_func_bit_and(const Value* a, const Value* b) {
  return combine(a, b, [](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x & y); });
}

const Value* rt_func_bit_or(const Value* a, const Value* b) {
  return combine(a, b, [](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x | y); });
}

const Value* rt_func_bit_pack(const Value* s) {
  const BitOperand operand = rt_bit_operand(s);
  if (operand.absent()) return rt_var_push_bytes(0, nullptr);
  if (operand.coded) return rt_var_push_copy(s);
  return rt_bit_store_shorter(operand.bits, operand.body);
}

}  // namespace kovra
