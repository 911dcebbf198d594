/*
 * Cuts a text into an indexed vector of pieces at construction; reads and replacements then work
 * on that vector alone.
 */
#include "webgateway/wa_mpiece.h"

namespace kovra {

TMPiece::TMPiece(std::string_view text, char delimiter) : delimiter_(delimiter), text_(text) {
  if (text.empty()) return;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(delimiter, start)) != std::string_view::npos; start = end + 1) {
    pieces_.emplace_back(text.substr(start, end - start));
  }
  pieces_.emplace_back(text.substr(start));
}

std::string TMPiece::GetPiece(int i) const {
  return i >= 0 && i < PieceCount() ? pieces_[std::size_t(i)] : std::string();
}

void TMPiece::SetPiece(int i, std::string_view value) {
  if (i < 0) return;
  if (i < PieceCount()) {
    pieces_[std::size_t(i)] = value;
    return;
  }
  // With 2 pieces and i = 4, pieces 2 and 3 are added empty, then the value as piece 4.
  pieces_.resize(std::size_t(i));
  pieces_.emplace_back(value);
}

}  // namespace kovra
