#include "engine/core/rt_binary_oper.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/rt_error.h"
#include "engine/core/rt_math.h"

namespace kovra {

namespace {

const Value* operand(const Value* v) {
  if (!rt_var_is_string(v)) return v;
  const Value* n = v;
  rt_var_to_number(v, &n, nm_numeric);
  return n;
}

// One floating-point step: a fault raises before anything is pushed.
template <class Step>
const Value* double_step(double x, double y, Step step) {
  return rt_var_push_double(rt_math_checked([&] { return step(rt_math_fence(x), rt_math_fence(y)); }));
}

// A number as +-mantissa x 10^power: an integer with all its digits, a double with the
// 12 significant digits it prints with.
struct Decimal {
  bool negative;
  uint64_t mantissa;
  int power;
};

Decimal decimal_of(const Value* n) {
  Decimal d{false, 0, 0};
  if (rt_var_is_integer(n)) {
    const int64_t x = rt_var_integer(n);
    d.negative = x < 0;
    d.mantissa = d.negative ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  } else if (const double x = rt_var_double(n); x != 0) {
    const DoubleDigits digits = rt_var_double_digits(x);
    d.negative = digits.negative;
    for (int i = 0; i < digits.count; ++i) d.mantissa = 10 * d.mantissa + static_cast<uint64_t>(digits.digits[i] - '0');
    d.power = digits.exponent - (digits.count - 1);
  }
  while (d.mantissa != 0 && d.mantissa % 10 == 0) {
    d.mantissa /= 10;
    ++d.power;
  }
  return d;
}

using u128 = unsigned __int128;

constexpr auto kPow10 = [] {
  std::array<uint64_t, 20> table{};
  uint64_t x = 1;
  for (auto& entry : table) {
    entry = x;
    x *= 10;  // wraps once, after the last entry
  }
  return table;
}();

// 10^e mod m; products of two residues below 2^64 fit 128 bits.
uint64_t pow10_mod(int e, uint64_t m) {
  u128 result = 1 % m;
  u128 base = 10 % m;
  for (; e != 0; e >>= 1) {
    if (e & 1) result = result * base % m;
    base = base * base % m;
  }
  return static_cast<uint64_t>(result);
}

// The digits of a double's decimal exponent range: mantissas of 20 digits and scale
// differences up to 308 + 335 digits, with sign, 'e' and exponent.
constexpr std::size_t kModuloText = 704;

// Writes mantissa x 10^zeros - r, the minuend being the larger.
char* write_difference(char* o, uint64_t mantissa, int zeros, uint64_t r) {
  o = std::to_chars(o, o + 20, mantissa).ptr;
  std::memset(o, '0', static_cast<std::size_t>(zeros));
  o += zeros;
  int borrow = 0;
  for (char* q = o - 1; r != 0 || borrow != 0; --q) {
    int d = *q - '0' - static_cast<int>(r % 10) - borrow;
    r /= 10;
    borrow = d < 0 ? 1 : 0;
    *q = static_cast<char>('0' + d + 10 * borrow);
  }
  return o;
}

// A # B = A - B x floor(A/B), exact on the decimal forms and rounded once; returns a
// fault sub-code or 0. Both are taken in units of 10^p, p the smaller power: one of
// them then has no scale, and only that one's residue is needed.
int decimal_modulo(const Decimal& a, const Decimal& b, double* out) {
  *out = 0;
  if (a.mantissa == 0) return 0;
  const int p = std::min(a.power, b.power);
  const int da = a.power - p;
  const int db = b.power - p;
  uint64_t divisor = 0;  // |B| in units of 10^p, 0 when it needs more than 64 bits
  uint64_t r = 0;        // |A| mod |B| in units of 10^p
  if (db == 0) {
    divisor = b.mantissa;
    r = static_cast<uint64_t>(u128{a.mantissa % divisor} * pow10_mod(da, divisor) % divisor);
  } else if (db < 20 && !__builtin_mul_overflow(b.mantissa, kPow10[db], &divisor)) {
    r = a.mantissa % divisor;
  } else {
    divisor = 0;
    r = a.mantissa;  // |B| needs more than 64 bits, so it exceeds |A|
  }
  if (r == 0) return 0;
  // The result takes the divisor's sign: r when the signs agree, |B| - r otherwise.
  char text[kModuloText];
  char* o = text;
  if (b.negative) *o++ = '-';
  if (a.negative == b.negative) {
    o = std::to_chars(o, o + 20, r).ptr;
  } else if (divisor != 0) {
    o = std::to_chars(o, o + 20, divisor - r).ptr;
  } else {
    o = write_difference(o, b.mantissa, db, r);
  }
  *o++ = 'e';
  o = std::to_chars(o, o + 8, p).ptr;
  double value = 0;
  // The result lies below |B|, so only a scale below 1 can leave the range.
  if (std::from_chars(text, o, value).ec == std::errc::result_out_of_range) {
    return p >= 0 ? msc_overflow : msc_underflow;
  }
  if (value != 0 && std::fabs(value) < DBL_MIN) return msc_underflow;
  *out = value;
  return 0;
}

// x x 10^zeros, or false when that needs more than 128 bits.
bool scaled(u128 x, int zeros, u128* out) {
  constexpr u128 kLimit = ~u128{0} / 10;
  for (; zeros > 0 && x != 0; --zeros) {
    if (x > kLimit) return false;
    x *= 10;
  }
  *out = x;
  return true;
}

// |A| \ |B| (B not 0), exact on the decimal forms; false when it needs more than 64 bits.
bool decimal_quotient(const Decimal& a, const Decimal& b, uint64_t* out) {
  const int zeros = a.power - b.power;
  u128 dividend = a.mantissa;
  u128 divisor = b.mantissa;
  if (zeros >= 0 && !scaled(dividend, zeros, &dividend)) return false;  // the quotient exceeds 2^64
  if (zeros < 0 && !scaled(divisor, -zeros, &divisor)) divisor = ~u128{0};  // exceeds |A|: 0
  const u128 q = dividend / divisor;
  if (q > std::numeric_limits<uint64_t>::max()) return false;
  *out = static_cast<uint64_t>(q);
  return true;
}

// Place lines of 0**0 by the kinds of base and exponent.
int zero_power_line(int base_kind, int exponent_kind) {
  static constexpr int kLines[3][3] = {
      // exponent int32, int64, double
      {54, 70, 179},    // base int32
      {91, 107, 208},   // base int64
      {223, 230, 237},  // base double
  };
  return kLines[-1 - base_kind][-1 - exponent_kind];
}

// base**exponent exactly, or false when it leaves the int64 range.
bool integer_power(int64_t base, int64_t exponent, int64_t* result) {
  if (base == 1 || base == -1) {
    *result = (base == -1 && (exponent & 1)) ? -1 : 1;
    return true;
  }
  int64_t r = 1;
  while (true) {
    if ((exponent & 1) && __builtin_mul_overflow(r, base, &r)) return false;
    exponent >>= 1;
    if (exponent == 0) break;
    // The square is only taken when a later factor needs it, so its overflow is real.
    if (__builtin_mul_overflow(base, base, &base)) return false;
  }
  *result = r;
  return true;
}

}  // namespace

const Value* rt_binary_oper_add(const Value* left, const Value* right) {
  const Value* a = operand(left);
  const Value* b = operand(right);
  if (rt_var_is_integer(a) && rt_var_is_integer(b)) {
    int64_t sum;
    if (!__builtin_add_overflow(rt_var_integer(a), rt_var_integer(b), &sum)) return rt_binary_oper_push_integer(sum);
  }
  return double_step(rt_var_number_double(a), rt_var_number_double(b), [](double x, double y) { return x + y; });
}

const Value* rt_binary_oper_subtract(const Value* left, const Value* right) {
  return rt_binary_oper_add(left, rt_var_negate(right));
}

const Value* rt_binary_oper_multiply(const Value* left, const Value* right) {
  const Value* a = operand(left);
  const Value* b = operand(right);
  if (rt_var_is_integer(a) && rt_var_is_integer(b)) {
    int64_t product;
    if (!__builtin_mul_overflow(rt_var_integer(a), rt_var_integer(b), &product)) return rt_binary_oper_push_integer(product);
  }
  return double_step(rt_var_number_double(a), rt_var_number_double(b), [](double x, double y) { return x * y; });
}

const Value* rt_binary_oper_divide(const Value* left, const Value* right) {
  const Value* a = operand(left);
  const Value* b = operand(right);
  const double divisor = rt_var_number_double(b);
  if (divisor == 0) rt_math_raise(msc_divide);
  return double_step(rt_var_number_double(a), divisor, [](double x, double y) { return x / y; });
}

const Value* rt_binary_oper_int_divide(const Value* left, const Value* right) {
  const Value* a = operand(left);
  const Value* b = operand(right);
  if (rt_var_is_integer(a) && rt_var_is_integer(b)) {
    const int64_t x = rt_var_integer(a);
    const int64_t y = rt_var_integer(b);
    if (y == 0) rt_math_raise(msc_int_divide);
    if (x == std::numeric_limits<int64_t>::min() && y == -1) rt_math_raise(msc_invalid);
    return rt_binary_oper_push_integer(x / y);
  }
  // On the decimal forms # takes, so that A = (A\B)*B + A#B holds when A and B have one sign.
  const Decimal divisor = decimal_of(b);
  if (divisor.mantissa == 0) rt_math_raise(msc_divide);
  const Decimal dividend = decimal_of(a);
  const bool negative = dividend.negative != divisor.negative;
  uint64_t q = 0;
  // The quotient must lie in [-2^63, 2^63).
  constexpr uint64_t kInt64Span = uint64_t{1} << 63;
  if (!decimal_quotient(dividend, divisor, &q) || q > kInt64Span || (q == kInt64Span && !negative)) {
    rt_math_raise(msc_invalid);
  }
  return rt_binary_oper_push_integer(static_cast<int64_t>(negative ? 0 - q : q));
}

const Value* rt_binary_oper_modulo(const Value* left, const Value* right) {
  const Value* a = operand(left);
  const Value* b = operand(right);
  if (rt_var_is_integer(a) && rt_var_is_integer(b)) {
    const int64_t x = rt_var_integer(a);
    const int64_t y = rt_var_integer(b);
    if (y == 0) rt_math_raise(msc_int_divide);
    // INT64_MIN % -1 traps on some machines; every number is a multiple of -1.
    int64_t r = y == -1 ? 0 : x % y;
    if (r != 0 && (r < 0) != (y < 0)) r += y;
    return rt_binary_oper_push_integer(r);
  }
  const Decimal divisor = decimal_of(b);
  if (divisor.mantissa == 0) rt_math_raise(msc_int_divide);
  double r = 0;
  const int fault = decimal_modulo(decimal_of(a), divisor, &r);
  if (fault != 0) rt_math_raise(fault);
  return rt_var_push_double(r);
}

const Value* rt_binary_oper_power(const Value* base, const Value* exponent) {
  const Value* a = operand(base);
  const Value* b = operand(exponent);
  const double x = rt_var_number_double(a);
  const double y = rt_var_number_double(b);
  if (x == 0 && y == 0) {
    rt_raise_kind(ek_illegal_value, "rt_binary_oper", zero_power_line(rt_var_kind(a), rt_var_kind(b)));
  }
  if (rt_var_is_integer(a) && rt_var_is_integer(b) && y >= 0) {
    if (x == 0) return rt_var_push_double(0);
    int64_t r;
    if (integer_power(rt_var_integer(a), rt_var_integer(b), &r)) {
      if (r >= -2147483647 && r <= 2147483646) return rt_var_push_int(static_cast<int32_t>(r));
      return rt_var_push_int64(r);
    }
  }
  return double_step(x, y, [](double p, double q) { return std::pow(p, q); });
}

}  // namespace kovra
