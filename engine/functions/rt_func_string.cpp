#include "engine/functions/rt_func_string.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "engine/core/rt_error.h"
#include "engine/functions/kvr_f_search.h"
#include "engine/functions/rt_func_byte_mask.h"

namespace kovra {

namespace {

constexpr int kMaxStringCode = 75;

const Value* push(std::string_view s) { return rt_var_push_bytes(s.size(), s.data()); }

constexpr std::array<unsigned char, 256> kIdentity = [] {
  std::array<unsigned char, 256> bytes{};
  for (std::size_t c = 0; c < bytes.size(); ++c) bytes[c] = static_cast<unsigned char>(c);
  return bytes;
}();

#if defined(__SSE2__)
// $TRANSLATE of a few bytes, none of which goes: the text a block of 16 bytes at a time,
// each byte of `from` compared with the whole block and its replacement blended in, from
// the last byte of `from` to the first, so that a byte's first place decides. One
// function for each count of bytes, so that the loops over them unroll and the compared
// and replacing bytes stay in registers.
constexpr std::size_t kFewChanged = 8;

// Where the block holds the byte `from` repeats, the byte `to` repeats in its place.
inline __m128i change_byte(__m128i bytes, __m128i changed, __m128i from, __m128i to) {
  const __m128i hit = _mm_cmpeq_epi8(bytes, from);
  return _mm_or_si128(_mm_andnot_si128(hit, changed), _mm_and_si128(hit, to));
}

// The byte in all sixteen places: spread over a word by one multiplication, the word
// twice (fewer instructions than SSE2's byte broadcast).
inline __m128i every_place(char byte) {
  return _mm_set1_epi64x(static_cast<int64_t>(uint64_t(static_cast<unsigned char>(byte)) * 0x0101010101010101u));
}

template <std::size_t Count>
void change_few(std::string_view text, std::string_view source, std::string_view target, char* out) {
  // The loops over the changed bytes written out, each byte's pair of vectors made once.
  constexpr auto kEach = std::make_index_sequence<Count>();
  __m128i from[Count + 1];
  __m128i to[Count + 1];
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((from[I] = every_place(source[I]), to[I] = every_place(target[I])), ...);
  }(kEach);
  const auto change_block = [&from, &to, kEach](const char* in, char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i changed = bytes;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((changed = change_byte(bytes, changed, from[Count - 1 - I], to[Count - 1 - I])), ...);
    }(kEach);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), changed);
  };
  const std::size_t n = text.size();
  std::size_t at = 0;
  for (; at + kByteBlock <= n; at += kByteBlock) change_block(text.data() + at, out + at);
  if (at == n) return;
  // The rest: the text's last 16 bytes again when it has them, else through a copy.
  if (n >= kByteBlock) return change_block(text.data() + n - kByteBlock, out + n - kByteBlock);
  char block[kByteBlock] = {};
  rt_var_move_bytes(block, text.data(), n);
  change_block(block, block);
  rt_var_move_bytes(out, block, n);
}

using ChangeFew = void (*)(std::string_view, std::string_view, std::string_view, char*);
constexpr auto kChangeFew = []<std::size_t... Count>(std::index_sequence<Count...>) {
  return std::array<ChangeFew, sizeof...(Count)>{&change_few<Count>...};
}(std::make_index_sequence<kFewChanged + 1>());
#endif

}  // namespace

std::string_view rt_func_text_of_number(const Value* v) { return rt_var_string_view(rt_var_string_of(v)); }

int32_t rt_func_int_of_other(const Value* v) {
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

void rt_func_raise_too_long(const char* module, int line) { rt_raise_mcode(kMaxStringCode, ek_maxstring, module, line); }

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

namespace {

// $TRANSLATE through a table of what each byte becomes, out of line: its tables' frame
// stays off the few-byte path.
[[gnu::noinline]] const Value* translate_by_table(std::string_view text, std::string_view source,
                                                  std::string_view target) {
  // For each byte what it becomes, and whether it goes: built once for the call.
  std::array<unsigned char, 256> map;
  std::memcpy(map.data(), kIdentity.data(), map.size());
  // Only bytes past the end of `to` go: the table of those is cleared only when there are.
  std::array<bool, 256> dropped;
  if (source.size() > target.size()) dropped.fill(false);
  bool drops = false;
  // From the last byte of `from` to the first, so that a byte's first place decides.
  for (std::size_t i = source.size(); i-- > 0;) {
    const auto c = static_cast<unsigned char>(source[i]);
    const bool goes = i >= target.size();
    map[c] = goes ? c : static_cast<unsigned char>(target[i]);
    dropped[c] = goes;
    drops = drops || goes;
  }
  // The result written straight into its value, then cut to the bytes kept.
  Value* result = rt_var_alloc_string(text.size());
  char* out = rt_var_string_bytes(result);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t kept = 0;
  if (drops) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = in[i];
      out[kept] = static_cast<char>(map[c]);
      kept += dropped[c] ? 0 : 1;
    }
    const uint16_t header = static_cast<uint16_t>(kept);
    std::memcpy(rt_var_raw(result), &header, sizeof header);
    rt_var_stack_restore(rt_var_raw(result) + 2 + kept);
  } else {
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(map[in[i]]);
  }
  return result;
}

// $TRANSLATE of any arguments, out of line.
[[gnu::noinline]] const Value* translate_any(const Value* s, const Value* from, const Value* to) {
  char number[kNumberTextSize];
  const std::string_view text = rt_var_text_of(s, number);
  const std::string_view source = rt_func_text_arg(from);
  const std::string_view target = to ? rt_func_text_arg(to) : std::string_view();
#if defined(__SSE2__)
  if (source.size() <= std::min(kFewChanged, target.size())) {
    Value* result = rt_var_alloc_string(text.size());
    kChangeFew[source.size()](text, source, target, rt_var_string_bytes(result));
    return result;
  }
#endif
  return translate_by_table(text, source, target);
}

}  // namespace

const Value* rt_func_translate(const Value* s, const Value* from, const Value* to) {
#if defined(__SSE2__)
  // The commonest form, three strings that change a few bytes, with no frame.
  if (to != nullptr && rt_var_is_string(s) && rt_var_is_string(from) && rt_var_is_string(to) &&
      rt_var_string_length(from) <= std::min(kFewChanged, rt_var_string_length(to))) {
    Value* result = rt_var_alloc_string(rt_var_string_length(s));
    kChangeFew[rt_var_string_length(from)](rt_var_string_view(s), rt_var_string_view(from), rt_var_string_view(to),
                                           rt_var_string_bytes(result));
    return result;
  }
#endif
  return translate_any(s, from, to);
}

}  // namespace kovra
