// The fixed-width binary modes of $ZCONVERT: S1 to S8, U1 to U4, F4 and F8.
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/rt_error.h"
#include "engine/core/rt_math.h"
#include "engine/functions/kvr_f_zconvert.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

enum Line : int { line_encode_range = 1610, line_decode_short = 1620, line_decode_infinite = 1630 };

// The width is in bytes, and both bounds are inclusive.
struct TypeInfo {
  int width;
  int64_t low;
  int64_t high;
};
// In the order of BinaryType; the float types have no integer range.
constexpr TypeInfo kTypes[] = {
    {1, -128, 127},
    {2, -32768, 32767},
    {4, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
    {8, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
    {1, 0, 255},
    {2, 0, 65535},
    {4, 0, 4294967295},
    {4, 0, 0},
    {8, 0, 0},
};

[[noreturn]] void out_of_range(int line) { rt_raise_kind(ek_range, kUtilsModule, line); }

// The number's integer value; RANGE for a fraction or a double beyond 64 bits.
int64_t integer_of(const Value* n) {
  // Integers bypass the double below, which would lose digits beyond 2^53.
  if (rt_var_is_integer(n)) return rt_var_integer(n);
  const double d = rt_var_double(n);
  // The upper bound is exclusive because 2^63 is exact as a double but one more than int64_t can
  // hold. A fraction such as 2.5 fails the first test, and so does a NaN, which is unequal to
  // itself; infinities fail the second.
  if (d != std::trunc(d) || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
    out_of_range(line_encode_range);
  return int64_t(d);
}

const Value* bytes_of(const void* le, int width) {
  return rt_var_push_bytes(std::size_t(width), static_cast<const char*>(le));
}

}  // namespace

const Value* kvr_f_zconvert_binary_encode(const Value* v, BinaryType type) {
  const TypeInfo& t = kTypes[type];
  if (type == bt_f4 || type == bt_f8) {
    const double d = rt_var_double(rt_var_double_of(v));
    if (type == bt_f8) return bytes_of(&d, 8);
    // A finite double too large for single precision becomes infinite here under IEEE arithmetic
    // and is then refused. Mere rounding, as with 0.1, raises nothing.
    const float f = static_cast<float>(d);
    if (!rt_math_is_finite(f)) out_of_range(line_encode_range);
    return bytes_of(&f, 4);
  }
  const Value* n = v;
  rt_var_to_number(v, &n, nm_numeric);
  const int64_t i = integer_of(n);
  // Past this test the high bytes that get dropped hold only copies of the sign or zeros: -2 as S2
  // becomes FE FF, while 300 as U1 raises.
  if (i < t.low || i > t.high) out_of_range(line_encode_range);
  return bytes_of(&i, t.width);  // the low bytes, little-endian
}

const Value* kvr_f_zconvert_binary_decode(const Value* v, BinaryType type) {
  const TypeInfo& t = kTypes[type];
  const std::string_view in = rt_func_text_arg(v);
  if (in.size() < std::size_t(t.width)) rt_raise_kind(ek_range, kUtilsModule, line_decode_short);
  // Starting from zero leaves the bytes beyond the width clear, so unsigned types need no masking.
  // Text after the width is ignored.
  uint64_t u = 0;
  std::memcpy(&u, in.data(), std::size_t(t.width));
  switch (type) {
    // Narrowing brings the sign back: the byte FF is 255 in u and -1 as int8_t.
    case bt_s1: return rt_var_push_int(int8_t(u));
    case bt_s2: return rt_var_push_int(int16_t(u));
    case bt_s4: return rt_var_push_int(int32_t(u));
    case bt_s8: return rt_var_push_int64(int64_t(u));
    case bt_u1:
    case bt_u2: return rt_var_push_int(int32_t(u));
    // From 2^31 up an int32_t would turn negative, so FF FF FF FF goes out as the 64-bit
    // 4294967295.
    case bt_u4: return u < 0x80000000u ? rt_var_push_int(int32_t(u)) : rt_var_push_int64(int64_t(u));
    default: {  // F4, F8
      double d;
      // The four bytes must be read as a float and then widened, which is exact; copied straight
      // into a double they would mean another number.
      if (type == bt_f4) {
        float f;
        std::memcpy(&f, in.data(), sizeof f);
        d = f;
      } else {
        std::memcpy(&d, in.data(), sizeof d);
      }
      if (!rt_math_is_finite(d)) rt_raise_kind(ek_range, kUtilsModule, line_decode_infinite);
      return rt_var_push_double(d);
    }
  }
}

}  // namespace kovra
