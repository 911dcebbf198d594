// What the bit-string functions share: their module and error places, an operand read
// and checked, the work buffer, and a result stored in its shorter form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/rt_bit_codec.h"
#include "engine/core/rt_var.h"

namespace kovra {

inline constexpr const char* kBitModule = "rt_func_bit";
enum BitLine : int {
  bl_typed = 101, bl_short, bl_count, bl_plain_length, bl_coded, bl_range_low, bl_range_high, bl_direction,
};

// A bit-string operand, checked: its count of bits and, for the coded form, its data
// still coded. Absent and empty have no bits.
struct BitOperand {
  int32_t bits = 0;
  bool coded = false;
  const unsigned char* body = nullptr;  // after the count
  std::size_t body_length = 0;
  bool absent() const { return body == nullptr; }  // absent or empty
};
// Checks everything but the coded data (see rt_bit_operand_data and rt_bit_operand_expand).
BitOperand rt_bit_operand(const Value* v);
// The plain data of a checked operand: its own bytes, or a coded one expanded into the
// process's work buffer (INVALID BIT STRING unless it gives exactly the count's bytes).
// Valid until the work buffer is used again.
const unsigned char* rt_bit_operand_data(const BitOperand& operand);
// The plain data written to `out` (room for the count's bytes).
void rt_bit_operand_expand(const BitOperand& operand, unsigned char* out);

// A new plain bit string of `bits` bits, its data zeroed; `data` gets its first data byte.
Value* rt_bit_new_plain(int32_t bits, unsigned char** data);
// A new bit string of `bits` bits from plain data: coded when the code is at least 4
// bytes shorter, else plain.
const Value* rt_bit_store_shorter(int32_t bits, const unsigned char* data);

}  // namespace kovra
