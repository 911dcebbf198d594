#include "formats/list_codec.h"

#include <charconv>
#include <cmath>
#include <string>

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

// `count` low bytes of a value, least significant first.
void put_low_bytes(unsigned char* out, int64_t value, int count) {
  const uint64_t bits = static_cast<uint64_t>(value);
  for (int i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// The fewest low bytes that hold a value (up to its last byte that is not 0x00, or 0xFF
// for a negative one), and at least `at_least`.
int fewest_bytes(int64_t value, int at_least) {
  const uint64_t bits = static_cast<uint64_t>(value);
  const unsigned char filler = value < 0 ? 0xFF : 0x00;
  int count = kMaxNumberBytes;
  while (count > at_least && static_cast<unsigned char>(bits >> (8 * (count - 1))) == filler) --count;
  return count;
}

// The data bytes of a value: a non-negative one in its fewest bytes (at least one, never
// more than the budget), a negative one in exactly budget-many bytes.
int put_number_bytes(unsigned char* out, int64_t value, int budget) {
  const int count = value >= 0 ? fewest_bytes(value, 1) : budget;
  put_low_bytes(out, value, count);
  return count;
}

// The short header of a number element whose type byte is followed by `data_bytes`.
int put_number_header(unsigned char* buffer, int type, int data_bytes) {
  buffer[0] = static_cast<unsigned char>(data_bytes + 2);
  buffer[1] = static_cast<unsigned char>(type);
  return data_bytes + 2;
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
  return put_number_header(buffer, negative ? lt_negative_integer : lt_integer, n);
}

int rt_lists_put_integer_fewest(unsigned char* buffer, int64_t value) {
  const int n = fewest_bytes(value, 1);
  put_low_bytes(buffer + 2, value, n);
  return put_number_header(buffer, value < 0 ? lt_negative_integer : lt_integer, n);
}

int rt_lists_put_decimal_parts(unsigned char* buffer, int64_t mantissa, int exponent) {
  const int n = fewest_bytes(mantissa, 0);
  put_low_bytes(buffer + 3, mantissa, n);
  buffer[2] = static_cast<unsigned char>(static_cast<int8_t>(exponent));
  return put_number_header(buffer, mantissa < 0 ? lt_negative_decimal : lt_decimal, n + 1);
}

int64_t rt_lists_round_int64(long double x) { return std::llrint(x); }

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
  const int64_t m = rt_lists_round_int64(a);
  const int n = put_number_bytes(buffer + 3, m, byte_budget(m));
  buffer[2] = static_cast<unsigned char>(static_cast<int8_t>(e));
  *length = put_number_header(buffer, m >= 0 ? lt_decimal : lt_negative_decimal, n + 1);
  return ls_ok;
}

ListStatus rt_lists_element_parts(const unsigned char* bytes, long available, ListElementParts* out) {
  const long d = rt_lists_element_size(bytes, available);
  if (d < 1 || d > available) return ls_malformed;
  if (d == 1) return ls_undefined;  // a one-byte element is always 0x01
  const long start = bytes[0] != 0 ? 2 : kListHeaderMax;
  if (d < start) return ls_malformed;
  out->size = d;
  out->type = bytes[start - 1];
  out->data = bytes + start;
  out->data_length = d - start;
  return ls_ok;
}

uint64_t rt_lists_unsigned_bytes(const unsigned char* data, int count) {
  uint64_t u = 0;
  for (int i = count; i-- > 0;) u = (u << 8) | data[i];
  return u;
}

int64_t rt_lists_number_bytes(const unsigned char* data, int count, bool negative) {
  const uint64_t u = rt_lists_unsigned_bytes(data, count);
  if (!negative || count == kMaxNumberBytes) return static_cast<int64_t>(u);
  return static_cast<int64_t>(u) - (int64_t{1} << (8 * count));
}

double rt_lists_decimal_exact(const unsigned char* mantissa, int count, bool negative, int exponent) {
  // Written out in decimal and read back: one rounding of the exact value.
  std::string text = negative ? std::to_string(rt_lists_number_bytes(mantissa, count, true))
                              : std::to_string(rt_lists_unsigned_bytes(mantissa, count));
  text += "E" + std::to_string(exponent);
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

ListStatus rt_lists_check_element(const unsigned char* bytes, long available, long* size) {
  ListElementParts parts;
  const ListStatus status = rt_lists_element_parts(bytes, available, &parts);
  if (status == ls_undefined) *size = 1;
  if (status != ls_ok) return status;
  if (parts.type != lt_string) {
    if (!numeric_type(parts.type) || parts.size <= 2) return ls_malformed;
    const long exponent = parts.type >= lt_decimal ? 1 : 0;
    const bool negative = parts.type == lt_negative_integer || parts.type == lt_negative_decimal;
    if (!number_fits(parts.data + exponent, parts.data_length - exponent, negative)) return ls_malformed;
  }
  *size = parts.size;
  return ls_ok;
}

ListStatus rt_lists_decode(const unsigned char* bytes, long available, ListElement* out) {
  long d = 0;
  const ListStatus status = rt_lists_check_element(bytes, available, &d);
  if (status != ls_ok) return status;
  ListElementParts parts;
  rt_lists_element_parts(bytes, available, &parts);
  const int count = static_cast<int>(parts.data_length);
  out->size = parts.size;
  out->type = parts.type;
  switch (out->type) {
    case lt_string:
      out->text = parts.data;
      out->text_length = static_cast<std::size_t>(count);
      return ls_ok;
    case lt_integer:
    case lt_negative_integer:
      out->integer = rt_lists_number_bytes(parts.data, count, out->type == lt_negative_integer);
      return ls_ok;
    default: {
      const int e = static_cast<int8_t>(parts.data[0]);
      long double a = static_cast<long double>(
          rt_lists_number_bytes(parts.data + 1, count - 1, out->type == lt_negative_decimal));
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
