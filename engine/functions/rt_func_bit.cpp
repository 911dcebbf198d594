// $BIT, $BITCOUNT, $BITFIND and the new value of SET $BIT.
#include "engine/functions/rt_func_bit.h"

#include <algorithm>
#include <cstring>

#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_bit_internal.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

const Value* rt_func_bit_get(const Value* s, const Value* n) {
  const BitOperand operand = rt_bit_operand(s);
  if (operand.absent()) return rt_var_push_int(0);
  // Coded data is expanded, and so checked, before n is looked at: a damaged operand is reported
  // ahead of a bad position.
  const unsigned char* data = rt_bit_operand_data(operand);
  const int32_t at = rt_func_int_arg(n);
  if (at < 1) rt_raise_kind(ek_range, kBitModule, bl_range_low, n);
  if (at > kBitMaxCount) rt_raise_kind(ek_range, kBitModule, bl_range_high, n);
  return rt_var_push_int(at <= operand.bits && rt_bit_get(data, at) ? 1 : 0);
}

const Value* rt_func_bit_count(const Value* s, const Value* v) {
  const BitOperand operand = rt_bit_operand(s);
  if (operand.absent()) return rt_var_push_int(0);
  // Needed even when just the count is wanted, because expanding is what checks coded data.
  const unsigned char* data = rt_bit_operand_data(operand);
  if (v == nullptr) return rt_var_push_int(operand.bits);
  const int32_t set = rt_bit_ones(data, operand.bits);
  return rt_var_push_int(rt_func_int_arg(v) != 0 ? set : operand.bits - set);
}

const Value* rt_func_bit_find(const Value* s, const Value* v, const Value* pos, const Value* dir) {
  const BitOperand operand = rt_bit_operand(s);
  if (operand.absent()) return rt_var_push_int(0);
  const unsigned char* data = rt_bit_operand_data(operand);
  const bool wanted = rt_func_truth_arg(v);
  // A position below 1 becomes 1 for both directions, so a backward search from 0 still tests bit
  // 1. A forward search from beyond the count finds nothing and gives 0.
  const int32_t from = pos ? std::max(rt_func_int_arg(pos), 1) : 1;
  const int32_t step = dir ? rt_func_int_arg(dir) : 1;
  if (step != 1 && step != -1) rt_raise_kind(ek_function, kBitModule, bl_direction, dir);
  if (step == 1) {
    for (int32_t i = from; i <= operand.bits; ++i)
      if (rt_bit_get(data, i) == wanted) return rt_var_push_int(i);
  } else {
    for (int32_t i = std::min(from, operand.bits); i >= 1; --i)
      if (rt_bit_get(data, i) == wanted) return rt_var_push_int(i);
  }
  return rt_var_push_int(0);
}

const Value* rt_func_bit_set(const Value* old, int32_t n, const Value* bit, int* old_bit) {
  const bool value = rt_func_truth_arg(bit);
  const BitOperand operand = rt_bit_operand(old);
  if (old_bit) *old_bit = 0;
  if (operand.absent()) {
    // A draft on the machine stack: only the stored form goes on the StringStack.
    unsigned char draft[rt_bit_bytes(kBitMaxCount)];
    // Clearing the bytes that n bits take is enough, as rt_bit_store_shorter reads no further.
    std::memset(draft, 0, rt_bit_bytes(n));
    rt_bit_put(draft, n, value);
    return rt_bit_store_shorter(n, draft);
  }
  // Setting bit 20 of a 10-bit string gives 20 bits; the new value's data starts zeroed, so the
  // bits in between read 0.
  const int32_t bits = std::max(operand.bits, n);
  unsigned char* data;
  Value* result = rt_bit_new_plain(bits, &data);
  rt_bit_operand_expand(operand, data);
  // Unused bits in the old last byte would become counted bits once the string grows, so they are
  // cleared first.
  rt_bit_clear_spare(data, operand.bits);
  // Read from the expanded copy before the new bit overwrites it; a position past the old count
  // keeps the 0 set above.
  if (old_bit && n <= operand.bits) *old_bit = rt_bit_get(data, n) ? 1 : 0;
  rt_bit_put(data, n, value);
  return result;
}

}  // namespace kovra
