/*
 * Implements bit strings as ordinary string values: one count byte, then the packed bits.
 * Functions turn their operands into a checked view with zbits_of, which points into the
 * argument's own bytes, build a bit string result in a fresh string from new_zbits or copy_zbits,
 * and pass its data pointer to value_of to get the value. Arguments are not written to. Their
 * spare bits may be set, so code that works on whole bytes masks or clears them.
 */
#include "engine/functions/rt_func_zbits.h"

#include <algorithm>
#include <cstring>

#include "engine/core/rt_bit_codec.h"
#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_zbits";
constexpr int32_t kMaxBits = 262128;
// The values count up from 101 and are what an error reports as its place, so a name inserted in
// the middle renumbers those after it.
enum Line : int {
  l_not_zbits = 101, l_length, l_position, l_beyond, l_find_position, l_cat_length, l_extract, l_rotation,
};

[[noreturn]] void raise(int line, const Value* v = nullptr) { rt_raise_kind(ek_function, kModule, line, v); }


// A ZBitString argument, checked.
struct ZBits {
  const unsigned char* data;
  int32_t bits;
  std::size_t bytes() const { return rt_bit_bytes(bits); }
};

// Three bytes whose first has 6 in its low bits give 2 * 8 - 6 = 10 bits. A lone byte with count 0
// is a valid string of no bits; with any other count the result is negative and raises.
ZBits zbits_of(const Value* v) {
  if (!rt_var_is_string(v) || rt_var_string_length(v) == 0) raise(l_not_zbits, v);
  const auto* p = reinterpret_cast<const unsigned char*>(rt_var_string_bytes(v));
  const int32_t bits = static_cast<int32_t>(rt_var_string_length(v) - 1) * 8 - (p[0] & 7);
  if (bits < 0) raise(l_not_zbits, v);
  return {p + 1, bits};
}

// A new ZBitString of `bits` bits, its data zeroed.
unsigned char* new_zbits(int32_t bits) {
  Value* v = rt_var_alloc_string(1 + rt_bit_bytes(bits));
  auto* p = reinterpret_cast<unsigned char*>(rt_var_string_bytes(v));
  // 10 bits leave 8 - 2 = 6 spare; the outer % 8 turns the 8 of a full last byte into 0.
  p[0] = static_cast<unsigned char>((8 - bits % 8) % 8);
  std::memset(p + 1, 0, rt_bit_bytes(bits));
  return p + 1;
}
// Only for a pointer that new_zbits returned: it steps back over the count byte and the two bytes
// ahead of the string's text to reach the Value.
const Value* value_of(const unsigned char* data) { return rt_var_at(data - 3); }

// A new ZBitString of `bits` bits that starts with the bits of `from` (as many as fit).
unsigned char* copy_zbits(const ZBits& from, int32_t bits) {
  unsigned char* data = new_zbits(bits);
  const int32_t kept = std::min(bits, from.bits);
  std::memcpy(data, from.data, rt_bit_bytes(kept));
  // The source's spare bits may be set, and in a longer result their places are real bits.
  rt_bit_clear_spare(data, kept);
  return data;
}

int32_t checked_position(const Value* n) {
  const int32_t at = rt_func_int_arg(n);
  if (at < 1 || at > kMaxBits) raise(l_position, n);
  return at;
}

}  // namespace

const Value* rt_func_zbitstr(const Value* n, const Value* v) {
  const int32_t bits = rt_func_int_arg(n);
  if (bits < 0 || bits > kMaxBits) raise(l_length, n);
  unsigned char* data = new_zbits(bits);
  if (rt_func_truth_arg(v)) std::memset(data, 0xFF, rt_bit_bytes(bits));
  rt_bit_clear_spare(data, bits);
  return value_of(data);
}

const Value* rt_func_zbitlen(const Value* s) { return rt_var_push_int(zbits_of(s).bits); }

const Value* rt_func_zbitcount(const Value* s) {
  const ZBits z = zbits_of(s);
  return rt_var_push_int(rt_bit_ones(z.data, z.bits));
}

const Value* rt_func_zbitget(const Value* s, const Value* n) {
  const ZBits z = zbits_of(s);
  const int32_t at = checked_position(n);
  // The length test comes first so that no bit past the data is read.
  return rt_var_push_int(at <= z.bits && rt_bit_get(z.data, at) ? 1 : 0);
}

const Value* rt_func_zbitset(const Value* s, const Value* n, const Value* v) {
  const ZBits z = zbits_of(s);
  const int32_t at = checked_position(n);
  if (at > z.bits) raise(l_beyond, n);
  unsigned char* data = copy_zbits(z, z.bits);
  rt_bit_put(data, at, rt_func_truth_arg(v));
  return value_of(data);
}

const Value* rt_func_zbitfind(const Value* s, const Value* v, const Value* pos) {
  const Value* text = rt_var_string_of(s);
  if (rt_var_string_length(text) == 0) return rt_var_push_int(0);
  const ZBits z = zbits_of(text);
  const bool wanted = rt_func_truth_arg(v);
  const int32_t from = pos ? rt_func_int_arg(pos) : 1;
  // One past the longest length is allowed because a hit returns i + 1, which can be passed back
  // as pos to go on. Bits 1, 0, 1 searched for 1 give 2, then 4, then 0.
  if (from < 1 || from > kMaxBits + 1) raise(l_find_position, pos);
  for (int32_t i = from; i <= z.bits; ++i)
    if (rt_bit_get(z.data, i) == wanted) return rt_var_push_int(i + 1);
  return rt_var_push_int(0);
}

const Value* rt_func_zbitnot(const Value* s) {
  const ZBits z = zbits_of(s);
  unsigned char* data = new_zbits(z.bits);
  for (std::size_t i = 0; i < z.bytes(); ++i) data[i] = static_cast<unsigned char>(~z.data[i]);
  rt_bit_clear_spare(data, z.bits);
  return value_of(data);
}

const Value* rt_func_zbitlogic(const Value* a, const Value* b, int operation) {
  const ZBits first = zbits_of(a);
  const ZBits second = zbits_of(b);
  if (operation == 1) {
    // A copy of the operand with more bits (the second when both are as long), the
    // other's bits or-ed in.
    const bool first_longer = first.bits > second.bits;
    const ZBits& other = first_longer ? second : first;
    unsigned char* data = copy_zbits(first_longer ? first : second, std::max(first.bits, second.bits));
    const std::size_t whole = std::size_t(other.bits / 8);
    for (std::size_t i = 0; i < whole; ++i) data[i] |= other.data[i];
    // With 10 bits in the shorter operand whole is 1 and the mask 3, which keeps its spare bits
    // out of the longer one's real bits.
    if (other.bits % 8 != 0) data[whole] |= static_cast<unsigned char>(other.data[whole] & ((1u << (other.bits % 8)) - 1));
    return value_of(data);
  }
  // A copy of the operand with fewer bits (the second when both are as long), combined
  // with the other's bytes.
  const bool first_fewer = first.bits < second.bits;
  const ZBits& fewer = first_fewer ? first : second;
  const ZBits& more = first_fewer ? second : first;
  unsigned char* data = copy_zbits(fewer, fewer.bits);
  for (std::size_t i = 0; i < fewer.bytes(); ++i)
    data[i] = static_cast<unsigned char>(operation == 0 ? data[i] & more.data[i] : data[i] ^ more.data[i]);
  // The last byte may have taken in bits of the longer operand that lie past the shorter one's
  // end.
  rt_bit_clear_spare(data, fewer.bits);
  return value_of(data);
}

const Value* rt_func_zbitand(const Value* a, const Value* b) { return rt_func_zbitlogic(a, b, 0); }
const Value* rt_func_zbitor(const Value* a, const Value* b) { return rt_func_zbitlogic(a, b, 1); }
const Value* rt_func_zbitxor(const Value* a, const Value* b) { return rt_func_zbitlogic(a, b, 2); }

const Value* rt_func_zbitcat(const Value* a, const Value* b) {
  const ZBits left = zbits_of(a);
  const ZBits right = zbits_of(b);
  if (left.bits + right.bits > kMaxBits) raise(l_cat_length);
  unsigned char* data = copy_zbits(left, left.bits + right.bits);
  // Goes bit by bit because b's bits need not start on a byte boundary: after 10 bits of a, bit 1
  // of b lands on bit 11. The data beyond a's bits is already zero, so only ones are written.
  for (int32_t i = 1; i <= right.bits; ++i)
    if (rt_bit_get(right.data, i)) rt_bit_put(data, left.bits + i, true);
  return value_of(data);
}

const Value* rt_func_zbitextract(const Value* s, const Value* m, const Value* n) {
  const ZBits z = zbits_of(s);
  const int32_t from = rt_func_int_arg(m);
  const int32_t count = rt_func_int_arg(n);
  // Summed in 64 bits because from + count can pass the 32-bit range. A count of 0 is accepted
  // with from up to one past the end.
  if (from < 1 || count < 0 || int64_t(from) + count - 1 > z.bits) raise(l_extract);
  unsigned char* data = new_zbits(count);
  for (int32_t i = 1; i <= count; ++i)
    if (rt_bit_get(z.data, from + i - 1)) rt_bit_put(data, i, true);
  return value_of(data);
}

const Value* rt_func_zbitrot(const Value* s, const Value* d) {
  const ZBits z = zbits_of(s);
  const int32_t direction = rt_func_int_arg(d);
  if (direction != 1 && direction != -1) raise(l_rotation, d);
  unsigned char* data = new_zbits(z.bits);
  for (int32_t i = 1; i <= z.bits; ++i) {
    if (!rt_bit_get(z.data, i)) continue;
    // Bits 1 and 3 of a 3-bit string move to 2 and 1 for direction 1, and to 3 and 2 for -1.
    const int32_t to = direction == 1 ? (i == z.bits ? 1 : i + 1) : (i == 1 ? z.bits : i - 1);
    rt_bit_put(data, to, true);
  }
  return value_of(data);
}

}  // namespace kovra
