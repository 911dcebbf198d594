#include "engine/core/rt_list_codec.h"

#include <cmath>

namespace kovra {

namespace {

constexpr int kMaxNumberBytes = 8;
constexpr int kMinExponent = -128;
constexpr int kMaxExponent = 127;
// Step 2 stops once a is integral from below within this relative tolerance.
constexpr double kIntegralTolerance = 1.8e-16;
// Step 3 brings the mantissa below this bound, so that it rounds into 64 bits.
constexpr long double kMantissaBound = 9223372036854775807.5L;
// Above this magnitude the exponent passes 127 however the mantissa is chosen (a
// mantissa holds at most 2^63), so the ×10 loop is not entered.
constexpr double kLargestDecimal = 9.3e145;

// Bytes needed for w: 1, 2, 4 or 8, as its signed width.
int byte_budget(int64_t w) {
  if (w >= -128 && w <= 127) return 1;
  if (w >= -32768 && w <= 32767) return 2;
  if (w >= INT32_MIN && w <= INT32_MAX) return 4;
  return kMaxNumberBytes;
}

// The data bytes of a value: a non-negative one in its fewest bytes (at least one, never
// more than the budget), a negative one in exactly budget-many bytes.
int put_number_bytes(unsigned char* out, int64_t value, int budget) {
  uint64_t bits = static_cast<uint64_t>(value);
  int n = 0;
  if (value >= 0) {
    do {
      out[n++] = static_cast<unsigned char>(bits);
      bits >>= 8;
    } while (bits != 0 && n < budget);
    return n;
  }
  for (; n < budget; ++n, bits >>= 8) out[n] = static_cast<unsigned char>(bits);
  return n;
}

// The k (at most 8) little-endian bytes as a number: unsigned, or for a negative type
// the unsigned number minus 256^k (-1 for no bytes).
int64_t read_number_bytes(const unsigned char* data, int k, bool negative) {
  uint64_t u = 0;
  for (int i = k; i-- > 0;) u = (u << 8) | data[i];
  if (!negative) return static_cast<int64_t>(u);
  if (k == kMaxNumberBytes) return static_cast<int64_t>(u);
  return static_cast<int64_t>(u) - (int64_t{1} << (8 * k));
}

bool numeric_type(int type) { return type >= lt_integer && type <= lt_negative_decimal; }

// Whether k number bytes of a type hold a signed 64-bit value: at most 8, and at 8 the
// top bit matching the sign of the type.
bool number_fits(const unsigned char* data, long k, bool negative) {
  if (k < kMaxNumberBytes) return k >= 0;
  return k == kMaxNumberBytes && ((data[k - 1] & 0x80) != 0) == negative;
}

}  // namespace

long rt_lists_element_size(const unsigned char* bytes, long available) {
  if (available <= 0) return -1;
  if (bytes[0] != 0) return bytes[0];
  if (available > 2) return long{bytes[1]} + (long{bytes[2]} << 8) + 3;
  return -1;
}

long rt_lists_walk_step(const unsigned char* bytes, long available) {
  const long size = rt_lists_element_size(bytes, available);
  if (size < 1 || size > available) return -1;
  if (size == 1 && bytes[0] != kListUndefined) return -1;
  return size;
}

int rt_lists_put_string_header(unsigned char* buffer, std::size_t length) {
  if (length <= kListShortStringMax) {
    buffer[0] = static_cast<unsigned char>(length + 2);
    buffer[1] = lt_string;
    return 2;
  }
  const std::size_t count = length + 1;
  buffer[0] = 0;
  buffer[1] = static_cast<unsigned char>(count);
  buffer[2] = static_cast<unsigned char>(count >> 8);
  buffer[3] = lt_string;
  return kListHeaderMax;
}

int rt_lists_put_integer(unsigned char* buffer, int64_t value) {
  const bool negative = value < 0;
  const int budget = byte_budget(negative ? value + 1 : value);
  const int n = put_number_bytes(buffer + 2, value, budget);
  buffer[0] = static_cast<unsigned char>(n + 2);
  buffer[1] = negative ? lt_negative_integer : lt_integer;
  return n + 2;
}

int64_t rt_lists_round_int64(double x) { return std::llrint(x); }

ListStatus rt_lists_put_decimal(unsigned char* buffer, double x, int* length) {
  if (!std::isfinite(x) || std::fabs(x) > kLargestDecimal) return ls_too_large;
  // Each step rounds to a double, so that 0.1 becomes mantissa 1, exponent -1, not the
  // 18 digits the extended product of the binary 0.1 would take.
  double scaled = x;
  const double tolerance = std::copysign(kIntegralTolerance, x);
  int e = 0;
  do {
    scaled *= 10;
    if (--e < kMinExponent) return ls_too_small;
  } while (std::fabs(scaled - std::ceil(scaled)) > tolerance * scaled);
  // Bringing the mantissa into 64 bits keeps the extended precision.
  long double a = scaled;
  while (std::fabs(a) >= kMantissaBound) {
    a *= 0.1L;
    ++e;
  }
  if (e > kMaxExponent) return ls_too_large;
  const int64_t m = std::llrint(a);
  const int n = put_number_bytes(buffer + 3, m, byte_budget(m));
  buffer[0] = static_cast<unsigned char>(n + 3);
  buffer[1] = m >= 0 ? lt_decimal : lt_negative_decimal;
  buffer[2] = static_cast<unsigned char>(static_cast<int8_t>(e));
  *length = n + 3;
  return ls_ok;
}

ListStatus rt_lists_check_element(const unsigned char* bytes, long available, long* size) {
  const long d = rt_lists_element_size(bytes, available);
  if (d < 1 || d > available) return ls_malformed;
  if (d == 1) {
    if (bytes[0] != kListUndefined) return ls_malformed;
    *size = 1;
    return ls_undefined;
  }
  const long start = bytes[0] != 0 ? 2 : kListHeaderMax;
  if (d < start) return ls_malformed;
  const int type = bytes[start - 1];
  const long data = d - start;
  if (type == lt_string) {
    *size = d;
    return ls_ok;
  }
  if (!numeric_type(type) || d <= 2) return ls_malformed;
  const long exponent = type >= lt_decimal ? 1 : 0;
  const bool negative = type == lt_negative_integer || type == lt_negative_decimal;
  if (!number_fits(bytes + start + exponent, data - exponent, negative)) return ls_malformed;
  *size = d;
  return ls_ok;
}

ListStatus rt_lists_decode(const unsigned char* bytes, long available, ListElement* out) {
  long d = 0;
  const ListStatus status = rt_lists_check_element(bytes, available, &d);
  if (status != ls_ok) return status;
  const long start = bytes[0] != 0 ? 2 : kListHeaderMax;
  const unsigned char* data = bytes + start;
  out->size = d;
  out->type = bytes[start - 1];
  switch (out->type) {
    case lt_string:
      out->text = data;
      out->text_length = static_cast<std::size_t>(d - start);
      return ls_ok;
    case lt_integer:
    case lt_negative_integer:
      out->integer = read_number_bytes(data, static_cast<int>(d - start), out->type == lt_negative_integer);
      return ls_ok;
    default: {
      const int e = static_cast<int8_t>(data[0]);
      long double a = static_cast<long double>(
          read_number_bytes(data + 1, static_cast<int>(d - start - 1), out->type == lt_negative_decimal));
      for (int i = 0; i < e; ++i) a *= 10;
      for (int i = 0; i > e; --i) a *= 0.1L;
      out->decimal = static_cast<double>(a);
      return ls_ok;
    }
  }
}

bool rt_lists_bytes_valid(const unsigned char* bytes, long length) {
  while (length > 0) {
    long size = 0;
    if (rt_lists_check_element(bytes, length, &size) == ls_malformed) return false;
    bytes += size;
    length -= size;
  }
  return true;
}

}  // namespace kovra
