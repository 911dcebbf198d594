// A text split into pieces at a separator byte.
#pragma once

#include <vector>

#include "client/binstring.h"

namespace kovra::client {

// The pieces of a text: one more than its separators, none for the empty text. Pieces are
// taken with `Copy`, so those near the end of the text are cut; the count is exact.
class mpiece {
 public:
  mpiece(const binstring& text, char separator);
  uint32_t count() const { return uint32_t(pieces_.size()); }
  // The piece at a 0-based index; empty past the last.
  binstring GetPiece(uint32_t index) const;
  // Replaces the piece at `index`. An index equal to the count appends the value; a larger
  // one first appends index - 2 empty pieces (none for an index of 2 or less).
  void SetPiece(uint32_t index, const binstring& value);

 private:
  std::vector<binstring> pieces_;
  char separator_;
};

}  // namespace kovra::client
