#include "client/mpiece.h"

namespace kovra::client {

mpiece::mpiece(const binstring& text, char separator) : separator_(separator) {
  if (text.length() == 0) return;
  uint32_t start = 1;
  for (uint32_t i = 1; i <= text.length(); ++i) {
    if (text.data()[i - 1] != separator_) continue;
    pieces_.push_back(Copy(text, start, i - start));
    start = i + 1;
  }
  pieces_.push_back(Copy(text, start, text.length() - start + 1));
}

binstring mpiece::GetPiece(uint32_t index) const { return index < pieces_.size() ? pieces_[index] : binstring(); }

void mpiece::SetPiece(uint32_t index, const binstring& value) {
  if (index < pieces_.size()) {
    pieces_[index] = value;
    return;
  }
  // Past the end the padding counts from the index, not from the pieces there are.
  if (index > pieces_.size() && index > 2) pieces_.resize(pieces_.size() + index - 2);
  pieces_.push_back(value);
}

}  // namespace kovra::client
