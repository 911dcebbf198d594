#include "engine/functions/rt_func_string.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/functions/kvr_f_search.h"

namespace kovra {

namespace {

constexpr int kMaxStringCode = 75;

const Value* push(std::string_view s) { return rt_var_push_bytes(s.size(), s.data()); }

}  // namespace

std::string_view rt_func_text_arg(const Value* v) { return rt_var_string_view(rt_var_string_of(v)); }

int32_t rt_func_int_arg(const Value* v) {
  if (rt_var_kind(v) == vk_int32) return rt_var_int32(v);
  const StringStackMark mark;
  return rt_var_int32(rt_var_int_of(v));
}

bool rt_func_truth_arg(const Value* v) {
  const StringStackMark mark;
  return rt_var_int32(rt_var_truth_of(v)) != 0;
}

std::size_t rt_func_find_delimiter(std::string_view s, std::size_t from, std::string_view d) {
  if (from >= s.size()) return std::string_view::npos;
  if (d.size() == 1) {
    const void* hit = std::memchr(s.data() + from, static_cast<unsigned char>(d[0]), s.size() - from);
    return hit ? std::size_t(static_cast<const char*>(hit) - s.data()) : std::string_view::npos;
  }
  const std::ptrdiff_t k = kvr_f_search(s.data() + from, s.size() - from, d.data(), d.size());
  return k < 0 ? std::string_view::npos : from + std::size_t(k);
}

void rt_func_check_length(std::size_t length, const char* module, int line) {
  if (length > kMaxStringLength) rt_raise_mcode(kMaxStringCode, ek_maxstring, module, line);
}

const Value* rt_func_ascii(const Value* s, const Value* n) {
  const int64_t position = n ? rt_func_int_arg(n) : 1;
  const std::string_view text = rt_func_text_arg(s);
  if (position < 1 || position > int64_t(text.size())) return rt_var_push_int(-1);
  return rt_var_push_int(static_cast<unsigned char>(text[std::size_t(position - 1)]));
}

const Value* rt_func_char(int count, const Value* const* codes) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    const int32_t code = rt_func_int_arg(codes[i]);
    if (code >= 0 && code <= 255) bytes += static_cast<char>(code);
  }
  return push(bytes);
}

const Value* rt_func_length(const Value* s) {
  if (rt_var_is_string(s)) return rt_var_push_int(int32_t(rt_var_string_length(s)));
  return rt_var_push_int(int32_t(rt_func_text_arg(s).size()));
}

const Value* rt_func_length_pieces(const Value* s, const Value* d) {
  const std::string_view text = rt_func_text_arg(s);
  const std::string_view delimiter = rt_func_text_arg(d);
  if (delimiter.empty()) return rt_var_push_int(0);
  int32_t pieces = 1;
  for (std::size_t at = rt_func_find_delimiter(text, 0, delimiter); at != std::string_view::npos;
       at = rt_func_find_delimiter(text, at + delimiter.size(), delimiter))
    ++pieces;
  return rt_var_push_int(pieces);
}

const Value* rt_func_reverse(const Value* s) {
  const std::string_view text = rt_func_text_arg(s);
  Value* result = rt_var_alloc_string(text.size());
  std::reverse_copy(text.begin(), text.end(), rt_var_string_bytes(result));
  return result;
}

const Value* rt_func_translate(const Value* s, const Value* from, const Value* to) {
  const std::string_view text = rt_func_text_arg(s);
  const std::string_view source = rt_func_text_arg(from);
  const std::string_view target = to ? rt_func_text_arg(to) : std::string_view();
  // For each byte: what it becomes, or -1 to drop it.
  std::array<int, 256> map;
  for (int c = 0; c < 256; ++c) map[std::size_t(c)] = c;
  std::array<bool, 256> seen{};
  for (std::size_t i = 0; i < source.size(); ++i) {
    const auto c = static_cast<unsigned char>(source[i]);
    if (seen[c]) continue;
    seen[c] = true;
    map[c] = i < target.size() ? static_cast<unsigned char>(target[i]) : -1;
  }
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    const int m = map[static_cast<unsigned char>(c)];
    if (m >= 0) result += static_cast<char>(m);
  }
  return push(result);
}

}  // namespace kovra
