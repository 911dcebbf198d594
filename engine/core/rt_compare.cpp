/*
 * Orders two values by their kinds: integers exactly, other numbers by the order of the global
 * keys, strings byte by byte through a table of the active collation. The collating entry points
 * first turn strings that spell canonic numbers into numbers, then share rt_compare_values, which
 * takes the kinds as it finds them. The table is fetched at each call, so a tree sorted under one
 * collation must not be searched under another.
 */
#include "engine/core/rt_compare.h"

#include <algorithm>
#include <cstring>

#include "engine/core/rt_key.h"
#include "engine/core/db_collation.h"

namespace kovra {

namespace {

int compare_mapped(const uint8_t* table, const void* left, std::size_t left_length, const void* right,
                   std::size_t right_length) {
  const auto* a = static_cast<const unsigned char*>(left);
  const auto* b = static_cast<const unsigned char*>(right);
  const std::size_t n = std::min(left_length, right_length);
  for (std::size_t i = 0; i < n; ++i) {
    // Different bytes of equal weight are passed over too, so 0 means equal under the table, not
    // the same bytes.
    if (a[i] == b[i]) continue;
    const int c = int(table[a[i]]) - int(table[b[i]]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // With no difference in the common part the shorter sorts first: "AB" against "ABC" gives -1.
  return left_length < right_length ? -1 : left_length > right_length;
}

int compare_strings(const uint8_t* table, const Value* left, const Value* right) {
  return compare_mapped(table, rt_var_string_bytes(left), rt_var_string_length(left), rt_var_string_bytes(right),
                        rt_var_string_length(right));
}

bool is_integer(const Value* v) {
  const int kind = rt_var_kind(v);
  return kind == vk_int32 || kind == vk_int64;
}

int64_t integer_of(const Value* v) { return rt_var_kind(v) == vk_int32 ? rt_var_int32(v) : rt_var_int64(v); }

// Integers exactly; otherwise by the subscript encodings, the order of the keys: a
// double counts with its 12 significant digits, an integer with all of its own.
int compare_numbers(const Value* left, const Value* right) {
  // Compared rather than subtracted, since the difference of two int64 values can overflow.
  if (is_integer(left) && is_integer(right)) {
    const int64_t a = integer_of(left);
    const int64_t b = integer_of(right);
    return (a > b) - (a < b);
  }
  if (rt_var_kind(left) == vk_double && rt_var_kind(right) == vk_double)
    return rt_gbl_key_compare_doubles(rt_var_double(left), rt_var_double(right));
  // An integer beside a double: converting the integer to double could lose digits of a large
  // int64, so both are encoded as subscripts instead.
  uint8_t a[kMaxEncodedSubscript];
  uint8_t b[kMaxEncodedSubscript];
  rt_gbl_key_encode_subscript(a, left);
  rt_gbl_key_encode_subscript(b, right);
  return rt_gbl_key_compare_subscript(a, b);
}

// A string that is a canonic number, as that number.
const Value* canonic(const Value* v) {
  // The empty string stays a string, because it must sort before the numbers.
  if (!rt_var_is_string(v) || rt_var_string_length(v) == 0) return v;
  const char first = rt_var_string_bytes(v)[0];
  // A cheap test of the first byte spares ordinary names the conversion.
  if (!((first >= '0' && first <= '9') || first == '-' || first == '.')) return v;
  const Value* number;
  return rt_var_to_number(v, &number, nm_canonic) ? number : v;
}

}  // namespace

int rt_compare_values(const Value* left, const Value* right) {
  const bool left_number = rt_var_is_number(left);
  const bool right_number = rt_var_is_number(right);
  if (left_number && right_number) return compare_numbers(left, right);
  // A number sorts after the empty string and before any other: 5 against "" gives 1, 5 against
  // "A" gives -1.
  if (left_number) return rt_var_string_length(right) == 0 ? 1 : -1;
  if (right_number) return rt_var_string_length(left) == 0 ? -1 : 1;
  return compare_strings(collation_active().weights, left, right);
}

int rt_compare_collate(const Value* left, const Value* right) {
  return rt_compare_values(canonic(left), canonic(right));
}

int rt_compare_scoped(const Value* left, const Value* right) {
  // Only an int leaves this scope, so the numbers the canonic test pushed can be dropped.
  const StringStackMark mark;
  return rt_compare_collate(left, right);
}

int rt_compare_names(const Value* left, const Value* right) {
  return compare_strings(collation_active().weights, left, right);
}

int rt_compare_bytes(const void* left, std::size_t left_length, const void* right, std::size_t right_length) {
  // Equal bytes are equal under every table: the common case of a tree search by name.
  if (left_length == right_length && std::memcmp(left, right, left_length) == 0) return 0;
  return compare_mapped(collation_active().weights, left, left_length, right, right_length);
}

int rt_compare_nocase(const Value* a, const Value* b) {
  // The string forms of numbers may be built on the StringStack; they are needed only until the
  // comparison ends.
  const StringStackMark mark;
  return compare_strings(collation_active().upper, rt_var_string_of(a), rt_var_string_of(b));
}

}  // namespace kovra
