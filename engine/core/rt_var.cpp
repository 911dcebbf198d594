// Values: the StringStack and the push helpers, the number parser and the canonic
// formatting, the conversions between kinds, and the unary operators.
#include "engine/core/rt_var.h"

#include <cfloat>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <new>

#include "engine/core/rt_error.h"
#include "engine/core/rt_math.h"
#include "platform/program_image.h"

namespace kovra {

namespace {

KOVRA_LARGE_ZEROED alignas(16) unsigned char g_string_stack_area[kStringStackSize];

bool is_reference(const Value* v) {
  const int k = rt_var_kind(v);
  return k == vk_ref || k == vk_naked_ref;
}

}  // namespace

constinit StringStack g_string_stack{g_string_stack_area, g_string_stack_area + kStringStackSize, g_string_stack_area};

unsigned char* rt_var_reserve_aligned(std::size_t n) {
  const std::size_t pad = -reinterpret_cast<std::uintptr_t>(g_string_stack.top) & (alignof(RefRecord) - 1);
  return rt_var_reserve(pad + n) + pad;
}

void rt_var_stack_reset() { g_string_stack.top = g_string_stack.base; }

void rt_var_raise_stack_full() { rt_raise_kind(ek_stringstack, "rt_var", 263); }

Value* rt_var_push_ref() {
  auto* ref = new (rt_var_reserve_aligned(sizeof(RefRecord))) RefRecord;
  ref->header = static_cast<uint16_t>(vk_ref);
  ref->ref_kind = rk_building;
  ref->nspace = nullptr;
  ref->name = nullptr;
  ref->count = 0;
  return rt_var_at(ref);
}

Value* rt_var_push_aligned_copy(const Value* v) {
  const std::size_t n = rt_var_size(v);
  unsigned char* p = is_reference(v) ? rt_var_reserve_aligned(n) : rt_var_reserve(n);
  std::memcpy(p, v, n);
  return rt_var_at(p);
}

void rt_var_copy_to(const Value* v, void* buffer) { std::memcpy(buffer, v, rt_var_size(v)); }

// ---- text and numbers ----

namespace {

// Each accumulator takes a digit only while it stays within a tenth of 2^63.
constexpr int64_t kDigitLimit = 922337203685477580;

bool take_digit(int64_t& x, int d) {
  if (x + d > kDigitLimit) return false;
  x = 10 * x + d;
  return true;
}

struct Scan {
  std::size_t digits_start = 0;  // after the sign
  std::size_t end = 0;           // characters scanned
  int64_t integer = 0;
  int64_t exponent = 0;  // its digits' value, without the sign
  bool negative = false;
  bool fraction_seen = false;
  bool exponent_seen = false;
  bool dropped = false;   // integer digits the digit rule refused
  // All integer digits, while they fit 2^63: an integer the digit rule cuts short that
  // still fits int64 reads exactly, so every int64's text reads back as itself.
  uint64_t whole = 0;
  bool whole_fits = true;
  bool rejected = false;  // canonic test only
};

Scan scan_number(const char* s, std::size_t n, bool canonic) {
  Scan r;
  int64_t fraction = 0;
  int state = 0;
  std::size_t i = 0;
  // Digits refused by the digit rule reject a canonic text; numeric interpretation
  // keeps reading them.
  auto refuse = [&] {
    r.rejected = canonic;
    return canonic;
  };
  for (; i < n; ++i) {
    const char ch = s[i];
    const bool digit = ch >= '0' && ch <= '9';
    const int d = ch - '0';
    const bool exp_mark = ch == 'E' || ch == 'e';
    // Every accepted byte continues the loop; falling out of the switch ends the number.
    switch (state) {
      case 0:
        if (i == 0 && (ch == '+' || ch == '-')) {
          r.negative = ch == '-';
          r.digits_start = 1;
          continue;
        }
        if (ch == '0') {
          if (canonic && i == 0 && n > 1) {
            r.rejected = true;
            return r;
          }
          continue;
        }
        if (digit) {
          r.integer = d;
          r.whole = uint64_t(d);
          state = 2;
          continue;
        }
        if (ch == '.') {
          state = 3;
          continue;
        }
        break;
      case 2:
        if (digit) {
          r.whole_fits = r.whole_fits && !__builtin_mul_overflow(r.whole, 10u, &r.whole) &&
                         !__builtin_add_overflow(r.whole, uint64_t(d), &r.whole) && r.whole <= (uint64_t(1) << 63);
          if (r.dropped || !take_digit(r.integer, d)) {
            if (refuse()) return r;
            r.dropped = true;
          }
          continue;
        }
        if (ch == '.') {
          state = 3;
          continue;
        }
        if (exp_mark) {
          state = 5;
          continue;
        }
        break;
      case 3:
      case 4:
        if (digit) {
          r.fraction_seen = true;
          if (!take_digit(fraction, d) && refuse()) return r;
          state = 4;
          continue;
        }
        if (state == 4 && exp_mark) {
          state = 5;
          continue;
        }
        break;
      default:  // 5: after 'E'; 6: after its sign; 7: exponent digits
        if (state == 5 && (ch == '+' || ch == '-')) {
          state = 6;
          continue;
        }
        if (digit) {
          r.exponent_seen = true;
          if (!take_digit(r.exponent, d) && refuse()) return r;
          state = 7;
          continue;
        }
        break;
    }
    break;
  }
  r.end = i;
  if (canonic && (i < n || state == 3 || state == 5 || state == 6)) r.rejected = true;
  return r;
}

// The scanned characters less a trailing run of signs and exponent marks.
std::size_t trim_marks(const char* s, std::size_t end) {
  while (end > 0 && (s[end - 1] == '+' || s[end - 1] == '-' || s[end - 1] == 'E' || s[end - 1] == 'e')) --end;
  return end;
}

// The double of the scanned digits, correctly rounded; a fault leaves no value.
bool build_double(const char* s, const Scan& r, std::size_t count, double* x, int* fault) {
  std::size_t end = count;
  if (s[end - 1] == '.') --end;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(s + r.digits_start, s + end, value);
  (void)ptr;
  const bool large = r.integer != 0 || r.dropped;  // at least 1 before the exponent
  if (ec == std::errc::result_out_of_range) {
    *fault = large ? msc_overflow : msc_underflow;
    return false;
  }
  if (value != 0 && value < DBL_MIN) {
    *fault = msc_underflow;
    return false;
  }
  *x = r.negative ? -value : value;
  return true;
}

// The last integer formatted and its text: a loop that joins its counter to several
// strings formats each value once, and the next value of a counter counts the text up.
struct IntegerText {
  int64_t value = 0;
  int length = 1;
  char text[kNumberTextSize] = "0";
};
thread_local IntegerText t_last_integer;

// The text of a number of no sign counted up by one in place (the 9s behind the last
// other digit become 0s); false when every digit was a 9 and it needs one more.
bool count_up(IntegerText& t) {
  for (int i = t.length - 1; i >= 0; --i) {
    if (t.text[i] != '9') {
      ++t.text[i];
      return true;
    }
    t.text[i] = '0';
  }
  return false;
}

int format_integer(int64_t x, char* buffer) {
  IntegerText& last = t_last_integer;
  if (x != last.value) {
    const bool next = x > 0 && x - 1 == last.value;
    if (!next || !count_up(last)) {
      char* end = std::to_chars(last.text, last.text + kNumberTextSize - 1, x).ptr;
      *end = '\0';
      last.length = static_cast<int>(end - last.text);
    }
    last.value = x;
  }
  std::memcpy(buffer, last.text, kNumberTextSize);
  return last.length;
}

int format_number(const Value* n, char* buffer) {
  switch (rt_var_kind(n)) {
    case vk_int32:
    case vk_int64:
      return format_integer(rt_var_integer(n), buffer);
    default:
      return rt_var_format_double(rt_var_double(n), buffer);
  }
}

}  // namespace

std::size_t rt_var_parse_number(const char* text, std::size_t length, const Value** out, int mode) {
  const bool canonic = mode == nm_canonic;
  const Scan r = scan_number(text, length, canonic);
  if (r.rejected) return 0;
  const std::size_t count = trim_marks(text, r.end);
  if (out == nullptr) return count;
  if (!r.fraction_seen && !r.exponent_seen && !r.dropped) {
    const int64_t a = r.negative ? -r.integer : r.integer;
    *out = r.integer < 2147483647 ? rt_var_push_int(static_cast<int32_t>(a)) : rt_var_push_int64(a);
    return count;
  }
  const uint64_t int64_room = r.negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (!r.fraction_seen && !r.exponent_seen && r.whole_fits && r.whole <= int64_room) {
    *out = rt_var_push_int64(r.negative ? int64_t(0 - r.whole) : int64_t(r.whole));
    return count;
  }
  if (r.exponent >= 308) {
    if (canonic) return 0;
    rt_raise_kind(ek_maxnumber, "rt_var", 1084);
  }
  double x = 0;
  int fault = 0;
  if (!build_double(text, r, count, &x, &fault)) {
    if (canonic) return 0;
    rt_math_raise(fault);
  }
  *out = rt_var_push_double(x);
  return count;
}

DoubleDigits rt_var_double_digits(double x) {
  // d.ddddddddddde[+-]x
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific, 11).ptr;
  DoubleDigits d{};
  const char* p = sci;
  d.negative = *p == '-';
  if (d.negative) ++p;
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, d.exponent);
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

int rt_var_format_double(double x, char* buffer) {
  char* o = buffer;
  if (x == 0) {
    *o++ = '0';
  } else {
    const DoubleDigits d = rt_var_double_digits(x);
    if (d.negative) *o++ = '-';
    if (d.exponent >= -11 && d.exponent <= 11) {
      if (d.exponent < 0) {
        *o++ = '.';
        for (int i = 1; i < -d.exponent; ++i) *o++ = '0';
        for (int i = 0; i < d.count; ++i) *o++ = d.digits[i];
      } else {
        for (int i = 0; i <= d.exponent; ++i) *o++ = i < d.count ? d.digits[i] : '0';
        if (d.count > d.exponent + 1) {
          *o++ = '.';
          for (int i = d.exponent + 1; i < d.count; ++i) *o++ = d.digits[i];
        }
      }
    } else {
      *o++ = d.digits[0];
      if (d.count > 1) {
        *o++ = '.';
        for (int i = 1; i < d.count; ++i) *o++ = d.digits[i];
      }
      *o++ = 'E';
      *o++ = d.exponent < 0 ? '-' : '+';
      o = std::to_chars(o, o + 3, std::abs(d.exponent)).ptr;
    }
  }
  *o = '\0';
  return static_cast<int>(o - buffer);
}

const Value* rt_var_string_of(const Value* v) {
  if (!rt_var_is_number(v)) return v;
  char buffer[kNumberTextSize];
  const std::string_view text = rt_var_text_of(v, buffer);
  return rt_var_push_bytes(text.size(), text.data());
}

std::string_view rt_var_text_of_number(const Value* v, char (&buffer)[kNumberTextSize]) {
  // The commonest number, an int32, without the double's path and its frame.
  if (rt_var_kind(v) == vk_int32) return {buffer, static_cast<std::size_t>(format_integer(rt_var_int32(v), buffer))};
  return {buffer, static_cast<std::size_t>(format_number(v, buffer))};
}

int rt_var_to_number(const Value* v, const Value** out, int mode) {
  if (!rt_var_is_string(v)) {
    const bool number = rt_var_is_number(v);
    if (number || mode == nm_numeric) *out = v;
    return number ? 1 : 0;
  }
  const char* text = rt_var_string_bytes(v);
  const std::size_t length = rt_var_string_length(v);
  if (mode == nm_numeric) return rt_var_parse_number(text, length, out, mode) > 0 ? 1 : 0;

  // Most texts are refused by their first byte.
  if (length == 0 || text[0] < '+' || text[0] > '9' || text[0] == ',' || text[0] == '/') return 0;
  const Value* number = nullptr;
  if (rt_var_parse_number(text, length, &number, nm_canonic) != length) return 0;
  char form[kNumberTextSize];
  const int form_length = format_number(number, form);
  if (static_cast<std::size_t>(form_length) != length || std::memcmp(form, text, length) != 0) return 0;
  *out = number;
  return 1;
}

// ---- conversions and unary operators ----

namespace {

const Value* numeric(const Value* v) {
  const Value* n = v;
  rt_var_to_number(v, &n, nm_numeric);
  return n;
}

bool is_zero(const Value* n) {
  switch (rt_var_kind(n)) {
    case vk_int32:
    case vk_int64:
      return rt_var_integer(n) == 0;
    case vk_double:
      return rt_var_double(n) == 0;
    default:
      return true;
  }
}

int32_t clamp_int32(int64_t x) {
  if (x < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (x > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(x);
}

// Truncates toward zero; the bounds are tested first, as out-of-range casts are undefined.
int64_t clamp_int64(double x) {
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

}  // namespace

const Value* rt_var_int_of(const Value* v) {
  const Value* n = numeric(v);
  switch (rt_var_kind(n)) {
    case vk_int64:
      return rt_var_push_int(clamp_int32(rt_var_int64(n)));
    case vk_double: {
      const double x = rt_var_double(n);
      if (x >= 2147483647.0) return rt_var_push_int(std::numeric_limits<int32_t>::max());
      if (x <= -2147483648.0) return rt_var_push_int(std::numeric_limits<int32_t>::min());
      return rt_var_push_int(static_cast<int32_t>(x));
    }
    default:
      return n;
  }
}

const Value* rt_var_int64_of(const Value* v) {
  const Value* n = numeric(v);
  switch (rt_var_kind(n)) {
    case vk_int32:
      return rt_var_push_int64(rt_var_int32(n));
    case vk_double:
      return rt_var_push_int64(clamp_int64(rt_var_double(n)));
    default:
      return n;
  }
}

const Value* rt_var_double_of(const Value* v) {
  const Value* n = numeric(v);
  return rt_var_is_integer(n) ? rt_var_push_double(static_cast<double>(rt_var_integer(n))) : n;
}

const Value* rt_var_truth_of(const Value* v) { return rt_var_push_int(is_zero(numeric(v)) ? 0 : 1); }

// The smallest integer of a kind negates into the next wider kind.
const Value* rt_var_negate(const Value* v) {
  const Value* n = numeric(v);
  switch (rt_var_kind(n)) {
    case vk_int32: {
      const int32_t x = rt_var_int32(n);
      if (x == std::numeric_limits<int32_t>::min()) return rt_var_push_int64(-static_cast<int64_t>(x));
      return rt_var_push_int(-x);
    }
    case vk_int64: {
      const int64_t x = rt_var_int64(n);
      if (x == std::numeric_limits<int64_t>::min()) return rt_var_push_double(9223372036854775808.0);
      return rt_var_push_int64(-x);
    }
    case vk_double:
      return rt_var_push_double(-rt_var_double(n));
    default:
      return n;
  }
}

const Value* rt_var_not(const Value* v) { return rt_var_push_int(is_zero(numeric(v)) ? 1 : 0); }

const Value* rt_var_plus(const Value* v) { return numeric(v); }

}  // namespace kovra
