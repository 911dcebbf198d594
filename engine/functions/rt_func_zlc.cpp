#include "engine/functions/rt_func_zlc.h"

#include <cstdint>
#include <string>

#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

int64_t int64_arg(const Value* v) {
  const StringStackMark mark;
  return rt_var_int64(rt_var_int64_of(v));
}

// The low `width` bytes of each argument whose value lies in 0..limit (every argument
// when limit is 0), least significant first.
const Value* pack(int count, const Value* const* args, int width, uint64_t limit) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    const int64_t n = int64_arg(args[i]);
    if (limit != 0 && (n < 0 || uint64_t(n) > limit)) continue;
    for (int b = 0; b < width; ++b) bytes += char(uint64_t(n) >> (8 * b));
  }
  return rt_var_push_bytes(bytes.size(), bytes.data());
}

// The `width` bytes at position p (1-based) as an unsigned number; false when p is
// below 1 or the text ends before them.
bool unpack(const Value* s, const Value* p, int width, uint64_t* n) {
  const int64_t position = p ? rt_func_int_arg(p) : 1;
  const std::string_view text = rt_func_text_arg(s);
  if (position < 1 || position - 1 + width > int64_t(text.size())) return false;
  *n = 0;
  for (int b = width - 1; b >= 0; --b) *n = *n << 8 | uint8_t(text[std::size_t(position - 1 + b)]);
  return true;
}

}  // namespace

const Value* rt_func_zlc_wchar(int count, const Value* const* args) { return pack(count, args, 2, 0xFFFF); }

const Value* rt_func_zlc_lchar(int count, const Value* const* args) { return pack(count, args, 4, 0xFFFFFFFF); }

const Value* rt_func_zlc_qchar(int count, const Value* const* args) { return pack(count, args, 8, 0); }

const Value* rt_func_zlc_wascii(const Value* s, const Value* p) {
  uint64_t n;
  return rt_var_push_int(unpack(s, p, 2, &n) ? int32_t(n) : -1);
}

const Value* rt_func_zlc_lascii(const Value* s, const Value* p) {
  uint64_t n;
  return rt_var_push_int(unpack(s, p, 4, &n) ? int32_t(uint32_t(n)) : -1);
}

const Value* rt_func_zlc_qascii(const Value* s, const Value* p) {
  uint64_t n;
  return rt_var_push_int64(unpack(s, p, 8, &n) ? int64_t(n) : -1);
}

}  // namespace kovra
