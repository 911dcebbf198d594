#include "engine/core/rt_key.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/core/db_collation.h"

namespace kovra {

namespace {

// Number headers: a positive number's has the top bit set and grows with its decimal
// exponent E; a negative number's is 380 - E, so larger magnitudes order first.
constexpr int kPositiveBase = 0x8000 + 320;
constexpr int kNegativeBase = 380;
// The smallest E a header can carry (about 1E-320).
constexpr int kSmallestExponent = -320;
constexpr uint8_t kStringMark = 0xFF;

constexpr unsigned char kEmptyString[2] = {0, 0};

[[noreturn]] void raise_unencodable() { rt_raise_kind(ek_subscript, "rt_gbl_key_encode", 653); }
[[noreturn]] void raise_too_many_subscripts() { rt_raise_kind(ek_database, "rt_gbl_key", 1716); }

const uint8_t* next_subscript(const uint8_t* s) { return s + 1 + s[0]; }

// Writes the header for exponent e and the n significant digits, complemented for a
// negative number; its last digit one higher, so that -1.5 orders before -1.
std::size_t put_number(uint8_t* out, bool negative, int e, const char* digits, std::size_t n) {
  const int header = negative ? kNegativeBase - e : kPositiveBase + e;
  out[0] = uint8_t(header >> 8);
  out[1] = uint8_t(header);
  for (std::size_t i = 0; i < n; ++i) {
    const int c = static_cast<unsigned char>(digits[i]);
    out[2 + i] = uint8_t(negative ? (i + 1 == n ? 106 : 105) - c : c);
  }
  return 2 + n;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

std::size_t put_zero(uint8_t* out) {
  out[0] = 0x80;
  out[1] = 0x00;
  return 2;
}

struct EncodedIntTable {
  uint8_t entries[kEncodedIntCount][6];  // 511 takes 6 bytes, the longest
};

const EncodedIntTable& encoded_ints() {
  static const EncodedIntTable table = [] {
    EncodedIntTable t{};
    for (int32_t v = 0; v < int32_t(kEncodedIntCount); ++v) {
      uint8_t* e = t.entries[v];
      e[0] = uint8_t(rt_gbl_key_encode_int64(e + 1, v));
    }
    return t;
  }();
  return table;
}

// 10 to the power n by repeated squaring; n at most 256 keeps it finite.
double power_of_ten(int n) {
  double result = 1.0;
  double base = 10.0;
  while (n > 0) {
    if (n & 1) result *= base;
    n >>= 1;
    if (n > 0) base *= base;
  }
  return result;
}

// x times 10^p in steps, so that no power on the way leaves the double range (a
// 12-digit value near 1E-307 needs 10^-319).
double scale(double x, int p) {
  for (; p > 256; p -= 256) x *= power_of_ten(256);
  for (; p < -256; p += 256) x /= power_of_ten(256);
  return p >= 0 ? x * power_of_ten(p) : x / power_of_ten(-p);
}

const Value* push_integer(bool negative, uint64_t m) {
  if (!negative) {
    if (m <= uint64_t(INT32_MAX)) return rt_var_push_int(int32_t(m));
    if (m <= uint64_t(INT64_MAX)) return rt_var_push_int64(int64_t(m));
    return rt_var_push_double(double(m));
  }
  // 0 - m wraps to the two's complement, which converts exactly: INT64_MIN included.
  if (m <= uint64_t(INT32_MAX) + 1) return rt_var_push_int(int32_t(int64_t(0 - m)));
  if (m <= uint64_t(INT64_MAX) + 1) return rt_var_push_int64(int64_t(0 - m));
  return rt_var_push_double(-double(m));
}

int sign(int c) { return (c > 0) - (c < 0); }

// B as F subscripts at p followed by the rest at q (a one-part key: all at p).
struct KeyParts {
  const uint8_t* p;
  int f;
  const uint8_t* q;
  int r;
};

// The walk behind every key comparison. With `pos` it stops at A's last position (the
// _last form).
int walk_keys(const uint8_t* a, int na, KeyParts b, const uint8_t** pos, int* last) {
  if (last) *last = 0;
  const int nb = b.f + b.r;
  const uint8_t* s = b.p;
  for (int i = 0; i < na && i < nb; ++i) {
    if (i == b.f) s = b.q;
    if (pos && i == na - 1) {
      *pos = s;
      *last = rt_gbl_key_compare_subscript(a, s);
      return 0;
    }
    if (const int c = rt_gbl_key_compare_subscript(a, s)) return c;
    a = next_subscript(a);
    s = next_subscript(s);
  }
  return sign(na - nb);
}

}  // namespace

// ---- single subscripts ---------------------------------------------------------------

// The digits of m (n of them, trailing zeros gone) from `first` on, two at a time.
template <class Magnitude>
void put_digits(uint8_t* first, int n, Magnitude m) {
  uint8_t* digit = first + n;
  for (; digit - first >= 2; m /= 100) {
    const char* pair = kDigitPairs + 2 * (m % 100);
    digit -= 2;
    digit[0] = uint8_t(pair[0]);
    digit[1] = uint8_t(pair[1]);
  }
  if (digit > first) *--digit = uint8_t('0' + m);
}

std::size_t rt_gbl_key_encode_int64(uint8_t* out, int64_t v) {
  if (v == 0) return put_zero(out);
  // The digits straight from the magnitude: E counts every digit, trailing zeros too,
  // which are not stored.
  const bool negative = v < 0;
  uint64_t m = negative ? 0 - uint64_t(v) : uint64_t(v);
  static constexpr uint64_t kPowers[20] = {1ull,
                                           10ull,
                                           100ull,
                                           1000ull,
                                           10000ull,
                                           100000ull,
                                           1000000ull,
                                           10000000ull,
                                           100000000ull,
                                           1000000000ull,
                                           10000000000ull,
                                           100000000000ull,
                                           1000000000000ull,
                                           10000000000000ull,
                                           100000000000000ull,
                                           1000000000000000ull,
                                           10000000000000000ull,
                                           100000000000000000ull,
                                           1000000000000000000ull,
                                           10000000000000000000ull};
  // log10 from the bit length (1233/4096 just above log10(2)), one short at most.
  int e = ((64 - std::countl_zero(m)) * 1233) >> 12;
  if (e < 20 && m >= kPowers[e]) ++e;
  int n = e;
  for (; m % 10 == 0; m /= 10) --n;
  const int header = negative ? kNegativeBase - e : kPositiveBase + e;
  out[0] = uint8_t(header >> 8);
  out[1] = uint8_t(header);
  uint8_t* const first = out + 2;
  if (m <= UINT32_MAX)
    put_digits(first, n, uint32_t(m));
  else
    put_digits(first, n, m);
  // A negative number's digits complemented, its last one higher (as put_number).
  if (negative)
    for (int i = 0; i < n; ++i) first[i] = uint8_t((i + 1 == n ? 106 : 105) - first[i]);
  return std::size_t(2 + n);
}

std::size_t rt_gbl_key_encode_int(uint8_t* out, int32_t v) { return rt_gbl_key_encode_int64(out, v); }

std::size_t rt_gbl_key_encode_double(uint8_t* out, double x) {
  if (x == 0) return put_zero(out);
  if (!std::isfinite(x)) raise_unencodable();
  char text[32];
  std::snprintf(text, sizeof text, "%.12G", x);
  char* end = std::strchr(text, 'E');
  int exponent = 0;
  if (end) {
    exponent = std::atoi(end + 1);
    *end = '\0';
  } else {
    end = text + std::strlen(text);
  }
  char* start = text;
  const bool negative = *start == '-';
  if (negative) ++start;
  while (*start == '0') ++start;
  int e;
  if (char* point = std::strchr(start, '.')) {
    while (end - 1 > point && end[-1] == '0') --end;
    const int fraction = int(end - point - 1);
    std::memmove(point, point + 1, std::size_t(fraction));
    --end;
    e = exponent + int(end - start) - fraction;
  } else {
    int zeros = 0;
    for (; end > start && end[-1] == '0'; --end) ++zeros;
    e = exponent + zeros + int(end - start);
  }
  if (e < kSmallestExponent) raise_unencodable();
  return put_number(out, negative, e, start, std::size_t(end - start));
}

const uint8_t* rt_gbl_key_encoded_int(int32_t v) { return encoded_ints().entries[v]; }

std::size_t rt_gbl_key_encode_subscript(uint8_t* out, const Value* v) {
  uint8_t measure[kMaxEncodedSubscript];
  uint8_t* at = out ? out : measure;
  const int kind = rt_var_kind(v);
  std::size_t n;
  if (kind >= 0) {
    const std::size_t length = std::size_t(kind);
    if (length == 0) {
      at[0] = 0;
      return 1;
    }
    if (length > kMaxStringSubscript) raise_unencodable();
    if (!out) return length + 2;
    const uint8_t* weights = collation_active().weights;
    const auto* bytes = reinterpret_cast<const unsigned char*>(rt_var_string_bytes(v));
    at[1] = kStringMark;
    for (std::size_t i = 0; i < length; ++i) at[2 + i] = weights[bytes[i]];
    n = length + 1;
  } else if (kind == vk_int32) {
    const int32_t x = rt_var_int32(v);
    if (x >= 0 && x < int32_t(kEncodedIntCount)) {
      const uint8_t* ready = rt_gbl_key_encoded_int(x);
      std::memcpy(at, ready, std::size_t(ready[0]) + 1);
      return std::size_t(ready[0]) + 1;
    }
    n = rt_gbl_key_encode_int(at + 1, x);
  } else if (kind == vk_int64) {
    n = rt_gbl_key_encode_int64(at + 1, rt_var_int64(v));
  } else if (kind == vk_double) {
    n = rt_gbl_key_encode_double(at + 1, rt_var_double(v));
  } else {
    raise_unencodable();
  }
  at[0] = uint8_t(n);
  return n + 1;
}

std::size_t rt_gbl_key_subscript_size(const Value* v) {
  if (rt_var_is_string(v)) {
    const std::size_t length = rt_var_string_length(v);
    return length == 0 ? 1 : length + 2;
  }
  return rt_gbl_key_encode_subscript(nullptr, v);
}

const Value* rt_gbl_key_decode_subscript(const uint8_t* p) {
  const std::size_t length = p[0];
  if (length == 0) return rt_var_at(kEmptyString);
  if (p[1] != kStringMark) return rt_gbl_key_decode_number(p);
  const uint8_t* inverse = collation_active().inverse_weights;
  Value* v = rt_var_alloc_string(length - 1);
  char* bytes = rt_var_string_bytes(v);
  for (std::size_t i = 0; i + 1 < length; ++i) bytes[i] = char(inverse[p[2 + i]]);
  return v;
}

const Value* rt_gbl_key_decode_number(const uint8_t* p) {
  const int length = p[0];
  if (length <= 2) return rt_var_push_int(0);
  const int header = (p[1] << 8) | p[2];
  const bool negative = (header & 0x8000) == 0;
  const int e = negative ? kNegativeBase - header : (header & 0x7FFF) - 320;
  const int d = length - 2;
  // A positive integer of up to nine digits, the most common subscript: its digits
  // straight into an int32.
  if (!negative && d <= e && e <= 9) {
    uint32_t small = 0;
    for (int i = 0; i < d; ++i) small = small * 10 + uint32_t(p[3 + i] - '0');
    for (int i = d; i < e; ++i) small *= 10;
    return rt_var_push_int(int32_t(small));
  }
  uint64_t m = 0;
  for (int i = 0; i < d; ++i) {
    const int c = p[3 + i];
    const int digit = negative ? (i + 1 == d ? 58 : 57) - c : c - '0';
    m = m * 10 + uint64_t(digit);
  }
  if (e >= 0 && e <= 19 && d <= e) {
    for (int i = d; i < e; ++i) m *= 10;
    return push_integer(negative, m);
  }
  const double x = scale(double(m), e - d);
  return rt_var_push_double(negative ? -x : x);
}

int rt_gbl_key_compare_doubles(double x, double y) {
  uint8_t a[kMaxEncodedSubscript];
  uint8_t b[kMaxEncodedSubscript];
  a[0] = uint8_t(rt_gbl_key_encode_double(a + 1, x));
  b[0] = uint8_t(rt_gbl_key_encode_double(b + 1, y));
  return rt_gbl_key_compare_subscript(a, b);
}

// ---- whole keys ----------------------------------------------------------------------

uint16_t rt_name_hash(const uint8_t* key, std::size_t length) {
  uint32_t h = 0;
  std::size_t i = 0;
  // Four bytes a loop step: a key is a few bytes, and the steps cost as much as the hash.
  for (; i + 4 <= length; i += 4) {
    h = (h * 8 + key[i]) ^ 0x5555u;
    h = (h * 8 + key[i + 1]) ^ 0x5555u;
    h = (h * 8 + key[i + 2]) ^ 0x5555u;
    h = (h * 8 + key[i + 3]) ^ 0x5555u;
  }
  for (; i < length; ++i) h = (h * 8 + key[i]) ^ 0x5555u;
  return uint16_t(h % 9973);
}

std::size_t rt_gbl_key_length(int n, const uint8_t* key) {
  const uint8_t* p = key;
  for (int i = 0; i < n; ++i) p = next_subscript(p);
  return std::size_t(p - key);
}

std::size_t rt_gbl_key_length_checked(int n, const uint8_t* key) {
  if (n > kMaxSubscripts) raise_too_many_subscripts();
  return rt_gbl_key_length(n, key);
}

std::size_t rt_gbl_key_join(int n, const uint8_t* p, const uint8_t* q, int m, uint8_t* out) {
  const std::size_t first = rt_gbl_key_length(n, p);
  const uint8_t* rest = q ? q : p + first;
  const std::size_t second = rt_gbl_key_length(m, rest);
  rt_var_move_bytes(out, p, first);
  rt_var_move_bytes(out + first, rest, second);
  return first + second;
}

std::size_t rt_gbl_key_from_ref(const RefRecord& ref, uint8_t* out) {
  std::size_t length = 0;
  for (int i = 0; i < ref.count; ++i) {
    uint8_t encoded[kMaxEncodedSubscript];
    const std::size_t n = rt_gbl_key_encode_subscript(encoded, ref.subscripts[i]);
    // Unchecked references must not run past the caller's key buffer.
    if (length + n > kMaxKeyBytes) rt_raise_kind(ek_subscript, "rt_gbl_key", 1690);
    std::memcpy(out + length, encoded, n);
    length += n;
  }
  return length;
}

Value* rt_gbl_key_make_ref_split(int f, const uint8_t* p, int r, const uint8_t* q) {
  const int count = f + r;
  if (count > kMaxSubscripts) raise_too_many_subscripts();
  Value* v = rt_var_push_ref();
  RefRecord* ref = rt_var_ref(v);
  ref->ref_kind = rk_global;
  const uint8_t* s = p;
  for (int i = 0; i < count; ++i) {
    if (i == f) s = q;
    ref->subscripts[i] = rt_gbl_key_decode_subscript(s);
    s = next_subscript(s);
  }
  ref->count = count;
  return v;
}

Value* rt_gbl_key_make_ref(const uint8_t* key, int n) { return rt_gbl_key_make_ref_split(n, key, 0, nullptr); }

int rt_gbl_key_compare_split(const uint8_t* a, int na, const uint8_t* p, int f, int r, const uint8_t* q) {
  return walk_keys(a, na, {p, f, q, r}, nullptr, nullptr);
}

int rt_gbl_key_compare_last(const uint8_t* a, int na, const uint8_t* b, int nb, const uint8_t** pos, int* last) {
  return walk_keys(a, na, {b, nb, nullptr, 0}, pos, last);
}

}  // namespace kovra
