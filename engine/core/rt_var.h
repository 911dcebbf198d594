// M values and the StringStack: the Value layout, its accessors, the push helpers,
// and the coercions between text and numbers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kovra {

// Values are stored as they are in data files and journal records: little-endian.
static_assert(std::endian::native == std::endian::little, "Value layout assumes a little-endian host");

// A Value is addressed by its first byte: a 16-bit header, then its body. Values lie at
// any byte address, so bodies are read and written with memcpy, never through casts.
struct Value;

// The header read as a signed 16-bit number, for typed values.
enum ValueKind : int16_t {
  vk_int32 = -1,
  vk_int64 = -2,
  vk_double = -3,
  vk_ref = -4,
  vk_none = -5,
  vk_long_value = -7,  // B-tree long-value marker; never a run-time value
  vk_call = -8,
  vk_naked_ref = -9,
  vk_svn_target = -10,
  vk_fn_target = -11,
};

inline constexpr int kMaxSubscripts = 63;
// The longest string, in bytes: values, source lines, READ results, error texts.
inline constexpr std::size_t kMaxStringLength = 32767;
// Room for any formatted number with its NUL ("-.0000000000123456789012").
inline constexpr std::size_t kNumberTextSize = 25;

// ---- reading a Value ----------------------------------------------------------------

inline const unsigned char* rt_var_raw(const Value* v) { return reinterpret_cast<const unsigned char*>(v); }
inline unsigned char* rt_var_raw(Value* v) { return reinterpret_cast<unsigned char*>(v); }
inline const Value* rt_var_at(const void* bytes) { return static_cast<const Value*>(bytes); }
inline Value* rt_var_at(void* bytes) { return static_cast<Value*>(bytes); }

inline uint16_t rt_var_header(const Value* v) {
  uint16_t h;
  std::memcpy(&h, rt_var_raw(v), sizeof h);
  return h;
}
// The header as a signed number: a string's length (0 or more) or a ValueKind.
inline int rt_var_kind(const Value* v) { return static_cast<int16_t>(rt_var_header(v)); }
inline bool rt_var_is_string(const Value* v) { return rt_var_header(v) < 0x8000; }
inline bool rt_var_is_number(const Value* v) {
  const int k = rt_var_kind(v);
  return k >= vk_double && k <= vk_int32;
}

inline std::size_t rt_var_string_length(const Value* v) { return rt_var_header(v); }
inline const char* rt_var_string_bytes(const Value* v) { return reinterpret_cast<const char*>(rt_var_raw(v) + 2); }
inline char* rt_var_string_bytes(Value* v) { return reinterpret_cast<char*>(rt_var_raw(v) + 2); }
inline std::string_view rt_var_string_view(const Value* v) { return {rt_var_string_bytes(v), rt_var_string_length(v)}; }

inline bool rt_var_is_integer(const Value* v) {
  const int k = rt_var_kind(v);
  return k == vk_int32 || k == vk_int64;
}

inline int32_t rt_var_int32(const Value* v) {
  int32_t x;
  std::memcpy(&x, rt_var_raw(v) + 2, sizeof x);
  return x;
}
inline int64_t rt_var_int64(const Value* v) {
  int64_t x;
  std::memcpy(&x, rt_var_raw(v) + 2, sizeof x);
  return x;
}
inline double rt_var_double(const Value* v) {
  double x;
  std::memcpy(&x, rt_var_raw(v) + 2, sizeof x);
  return x;
}

// An int32 or int64 widened to 64 bits.
inline int64_t rt_var_integer(const Value* v) { return rt_var_kind(v) == vk_int32 ? rt_var_int32(v) : rt_var_int64(v); }
// Any typed number as a double (integers as exactly as a double allows).
inline double rt_var_number_double(const Value* v) {
  return rt_var_kind(v) == vk_double ? rt_var_double(v) : static_cast<double>(rt_var_integer(v));
}

// ---- RefRecord ----------------------------------------------------------------------

enum RefKind : int32_t { rk_building = 0, rk_local = 1, rk_global = 2, rk_ssvn = 3 };

// A variable reference (kind vk_ref or vk_naked_ref). It holds process addresses, so it
// never leaves its process; it is pushed 8-aligned and read in place.
struct RefRecord {
  uint16_t header;
  int32_t ref_kind;
  const Value* nspace;  // environment of an extended reference, null for the current one
  const Value* name;    // without "^"
  int32_t count;        // subscripts, 0 to 63
  const Value* subscripts[kMaxSubscripts];
};

inline RefRecord* rt_var_ref(Value* v) { return reinterpret_cast<RefRecord*>(v); }
inline const RefRecord* rt_var_ref(const Value* v) { return reinterpret_cast<const RefRecord*>(v); }

// ---- the StringStack ----------------------------------------------------------------

inline constexpr std::size_t kStringStackSize = 2093056;

// The process's bump arena for run-time values.
struct StringStack {
  unsigned char* base;
  unsigned char* limit;
  unsigned char* top;
};
extern StringStack g_string_stack;

using StackMark = unsigned char*;

// Cuts the StringStack back to its base (process start, tests).
void rt_var_stack_reset();
[[noreturn]] void rt_var_raise_stack_full();

inline StackMark rt_var_stack_mark() { return g_string_stack.top; }
inline void rt_var_stack_restore(StackMark mark) { g_string_stack.top = mark; }

// Restores the StringStack top on every way out of a scope, M errors included.
class StringStackMark {
 public:
  StringStackMark() : mark_(rt_var_stack_mark()) {}
  ~StringStackMark() { rt_var_stack_restore(mark_); }
  StringStackMark(const StringStackMark&) = delete;
  StringStackMark& operator=(const StringStackMark&) = delete;

 private:
  StackMark mark_;
};

// ---- byte moves -----------------------------------------------------------------------

// The compiler's bounds and initialisation checks follow every branch below into a
// caller's small buffer, even those the length rules out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// n bytes (Half <= n <= 2 * Half) moved by two loads that may overlap, then two stores.
template <std::size_t Half>
inline void rt_var_move_pair(unsigned char* out, const unsigned char* in, std::size_t n) {
  unsigned char head[Half];
  unsigned char tail[Half];
  std::memcpy(head, in, Half);
  std::memcpy(tail, in + n - Half, Half);
  std::memcpy(out, head, Half);
  std::memcpy(out + n - Half, tail, Half);
}

// n bytes from `from` to `to`, which may overlap: every byte is read before any is
// written. Values are short, so up to 32 bytes move in line; longer ones through memmove.
inline void rt_var_move_bytes(void* to, const void* from, std::size_t n) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  if (n > 32) {
    std::memmove(out, in, n);
  } else if (n >= 16) {
    rt_var_move_pair<16>(out, in, n);
  } else if (n >= 8) {
    rt_var_move_pair<8>(out, in, n);
  } else if (n >= 4) {
    rt_var_move_pair<4>(out, in, n);
  } else if (n != 0) {
    // One to three bytes: the first, the middle and the last.
    const unsigned char first = in[0];
    const unsigned char middle = in[n / 2];
    const unsigned char last = in[n - 1];
    out[0] = first;
    out[n / 2] = middle;
    out[n - 1] = last;
  }
}

#pragma GCC diagnostic pop

// ---- push helpers (STRINGSTACK before anything is written) ---------------------------

inline unsigned char* rt_var_reserve(std::size_t n) {
  StringStack& s = g_string_stack;
  if (static_cast<std::size_t>(s.limit - s.top) < n) rt_var_raise_stack_full();
  unsigned char* p = s.top;
  s.top = p + n;
  return p;
}

// n raw bytes on a pointer-aligned address, for records read in place (references,
// the interpreter's call records and SET targets).
unsigned char* rt_var_reserve_aligned(std::size_t n);

inline Value* rt_var_push_typed(int16_t kind, const void* body, std::size_t n) {
  unsigned char* p = rt_var_reserve(2 + n);
  const uint16_t h = static_cast<uint16_t>(kind);
  std::memcpy(p, &h, 2);
  std::memcpy(p + 2, body, n);
  return rt_var_at(p);
}

// A string of n bytes (at most 32767) for the caller to fill.
inline Value* rt_var_alloc_string(std::size_t n) {
  unsigned char* p = rt_var_reserve(2 + n);
  const uint16_t h = static_cast<uint16_t>(n);
  std::memcpy(p, &h, 2);
  return rt_var_at(p);
}
inline Value* rt_var_push_bytes(std::size_t length, const char* bytes) {
  Value* v = rt_var_alloc_string(length);
  rt_var_move_bytes(rt_var_string_bytes(v), bytes, length);
  return v;
}
inline Value* rt_var_push_cstr(const char* text) { return rt_var_push_bytes(std::strlen(text), text); }
inline Value* rt_var_push_int(int32_t x) { return rt_var_push_typed(vk_int32, &x, sizeof x); }
inline Value* rt_var_push_int64(int64_t x) { return rt_var_push_typed(vk_int64, &x, sizeof x); }
inline Value* rt_var_push_double(double x) { return rt_var_push_typed(vk_double, &x, sizeof x); }

// An empty RefRecord: header vk_ref, kind, namespace, name and count zero.
Value* rt_var_push_ref();

// Sizes of the typed kinds by kind from -1 down; 0 for the interpreter's own records,
// which are never copied by size.
inline constexpr std::size_t kValueTypedSize[11] = {6, 10, 10, sizeof(RefRecord), 2, 0, 10, 0, sizeof(RefRecord), 6, 0};

// Size in bytes, header included: a string's length + 2, else the kind's fixed size.
inline std::size_t rt_var_size(const Value* v) {
  const int k = rt_var_kind(v);
  if (k >= 0) return static_cast<std::size_t>(k) + 2;
  // A header no kind has (a damaged stored value): the header alone, never a read past it.
  return -1 - k < 11 ? kValueTypedSize[-1 - k] : 2;
}

// A byte copy of the Value on a pointer-aligned address (references are read in place).
Value* rt_var_push_aligned_copy(const Value* v);
// A byte copy of the Value (size per rt_var_size); references stay 8-aligned.
inline Value* rt_var_push_copy(const Value* v) {
  const int k = rt_var_kind(v);
  // The commonest value first: an int32, six bytes.
  if (k == vk_int32) {
    unsigned char* p = rt_var_reserve(6);
    std::memcpy(p, v, 6);
    return rt_var_at(p);
  }
  if (k == vk_ref || k == vk_naked_ref) return rt_var_push_aligned_copy(v);
  const std::size_t n = rt_var_size(v);
  unsigned char* p = rt_var_reserve(n);
  rt_var_move_bytes(p, v, n);
  return rt_var_at(p);
}
// Copies the Value (rt_var_size bytes) into a caller's buffer.
void rt_var_copy_to(const Value* v, void* buffer);

// ---- text and numbers ---------------------------------------------------------------

enum NumberMode : int { nm_canonic = 0, nm_numeric = 1 };

// The string form: a string as it is, a typed number formatted and pushed.
const Value* rt_var_string_of(const Value* v);
// The string form without a push: a string's own bytes (in line), or a typed number
// formatted into the caller's buffer.
std::string_view rt_var_text_of_number(const Value* v, char (&buffer)[kNumberTextSize]);
inline std::string_view rt_var_text_of(const Value* v, char (&buffer)[kNumberTextSize]) {
  return rt_var_is_number(v) ? rt_var_text_of_number(v, buffer) : rt_var_string_view(v);
}

// The numeric view. nm_numeric hands back a typed number and returns 1 when a character
// was used; nm_canonic returns 1 with the number only for a canonic number.
int rt_var_to_number(const Value* v, const Value** out, int mode);
// Parses text under a mode; pushes the number into out when out is given; returns how
// many characters make up the number (0 in nm_canonic for a rejected text).
std::size_t rt_var_parse_number(const char* text, std::size_t length, const Value** out, int mode);
// The canonic text of a double, NUL-terminated, into kNumberTextSize bytes; its length.
int rt_var_format_double(double x, char* buffer);
// A non-zero finite double rounded to the 12 significant digits it prints with: the
// digits without trailing zeros (at least one) and the power of ten of the first.
struct DoubleDigits {
  bool negative;
  int count;
  char digits[12];
  int exponent;
};
DoubleDigits rt_var_double_digits(double x);

// Conversions after numeric interpretation.
const Value* rt_var_int_of(const Value* v);
const Value* rt_var_int64_of(const Value* v);
const Value* rt_var_double_of(const Value* v);
const Value* rt_var_truth_of(const Value* v);

// ---- unary operators ----------------------------------------------------------------

const Value* rt_var_negate(const Value* v);
const Value* rt_var_not(const Value* v);
const Value* rt_var_plus(const Value* v);

}  // namespace kovra
