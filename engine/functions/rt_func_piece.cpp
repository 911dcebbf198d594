#include "engine/functions/rt_func_piece.h"

#include <bit>
#include <string>
#include <string_view>

#include "engine/functions/rt_func_byte_mask.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_piece";
constexpr int kTooLongLine = 230;
constexpr std::size_t npos = std::string_view::npos;

// The result of SET $PIECE as it grows, each addition checked against the limit.
struct PieceOut {
  std::string text;
  void add(std::string_view s) {
    rt_func_check_length(text.size() + s.size(), kModule, kTooLongLine);
    text.append(s);
  }
};

// Pieces `first` to `last` (1 <= first <= last) between one-byte delimiters, in one
// pass over the text a block of 16 bytes at a time, a delimiter at a time within it.
const Value* one_byte_pieces(std::string_view text, char delimiter, int64_t first, int64_t last) {
  const std::size_t n = text.size();
  int64_t piece = 1;  // the piece that the next delimiter ends
  std::size_t from = first == 1 ? 0 : npos;
  for (std::size_t block = 0; block < n; block += kByteBlock) {
    for (uint32_t mask = rt_func_byte_mask(text.data(), n, block, delimiter); mask != 0; mask &= mask - 1) {
      const std::size_t at = block + std::size_t(std::countr_zero(mask));
      if (piece == last) return rt_var_push_bytes(at - from, text.data() + from);
      if (++piece == first) from = at + 1;
    }
  }
  if (from == npos) return rt_var_push_bytes(0, nullptr);
  return rt_var_push_bytes(n - from, text.data() + from);
}

// $PIECE of any arguments, out of line.
[[gnu::noinline]] const Value* piece_any(const Value* s, const Value* d, const Value* m, const Value* n) {
  int64_t first = m ? rt_func_int_arg(m) : 1;
  const int64_t last = n ? rt_func_int_arg(n) : first;
  const std::string_view text = rt_func_text_arg(s);
  const std::string_view delimiter = rt_func_text_arg(d);
  if (text.empty() || delimiter.empty() || (first < 1 && n == nullptr)) return rt_var_push_bytes(0, nullptr);
  if (first < 1) first = 1;
  if (last < first) return rt_var_push_bytes(0, nullptr);
  if (delimiter.size() == 1) return one_byte_pieces(text, delimiter[0], first, last);
  // The start of piece `first`: after the (first-1)-th delimiter.
  std::size_t from = 0;
  for (int64_t piece = 1; piece < first; ++piece) {
    const std::size_t at = rt_func_find_delimiter(text, from, delimiter);
    if (at == npos) return rt_var_push_bytes(0, nullptr);
    from = at + delimiter.size();
  }
  // Its end: before the delimiter that ends piece `last`, or the end of s.
  std::size_t to = from;
  for (int64_t piece = first; piece <= last; ++piece) {
    const std::size_t at = rt_func_find_delimiter(text, to, delimiter);
    if (at == npos) {
      to = text.size();
      break;
    }
    to = piece == last ? at : at + delimiter.size();
  }
  return rt_var_push_bytes(to - from, text.data() + from);
}

}  // namespace

const Value* rt_func_piece_get(const Value* s, const Value* d, const Value* m, const Value* n) {
  // The commonest form, a string, a one-byte delimiter and int32 places, with no frame.
  if (rt_var_is_string(s) && rt_var_header(d) == 1 && (m == nullptr || rt_var_kind(m) == vk_int32) &&
      (n == nullptr || rt_var_kind(n) == vk_int32)) {
    int64_t first = m ? rt_var_int32(m) : 1;
    const int64_t last = n ? rt_var_int32(n) : first;
    if (rt_var_string_length(s) == 0 || (first < 1 && n == nullptr)) return rt_var_push_bytes(0, nullptr);
    if (first < 1) first = 1;
    if (last < first) return rt_var_push_bytes(0, nullptr);
    return one_byte_pieces(rt_var_string_view(s), rt_var_string_bytes(d)[0], first, last);
  }
  return piece_any(s, d, m, n);
}

const Value* rt_func_piece_set(const Value* old, const Value* d, int64_t start, int64_t count, const Value* text) {
  const std::string_view o = rt_func_text_arg(old);
  const std::string_view delimiter = rt_func_text_arg(d);
  const std::string_view v = rt_func_text_arg(text);
  PieceOut out;
  if (delimiter.empty()) {
    if (start != 0) out.add(o);
    out.add(v);
    return rt_var_push_bytes(out.text.size(), out.text.data());
  }
  // `rest`: o still has a piece (possibly empty) at `pos`.
  std::size_t pos = 0;
  bool rest = true;
  for (int64_t piece = 0; piece < start; ++piece) {
    if (rest) {
      const std::size_t at = rt_func_find_delimiter(o, pos, delimiter);
      out.add(o.substr(pos, at == npos ? npos : at - pos));
      if (at == npos) {
        rest = false;
      } else {
        pos = at + delimiter.size();
      }
    }
    out.add(delimiter);
  }
  out.add(v);
  // The replaced pieces are skipped; what follows them stays, behind a delimiter.
  for (int64_t piece = 0; rest && piece < count; ++piece) {
    const std::size_t at = rt_func_find_delimiter(o, pos, delimiter);
    if (at == npos) {
      rest = false;
    } else {
      pos = at + delimiter.size();
    }
  }
  if (rest) {
    out.add(delimiter);
    out.add(o.substr(pos));
  }
  return rt_var_push_bytes(out.text.size(), out.text.data());
}

}  // namespace kovra
