// TMPiece: a text cut at a delimiter character into pieces, numbered from 0 (the
// gateway takes the server's greeting apart with it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra {

class TMPiece {
 public:
  // An empty text gives no pieces; a text with n delimiters gives n + 1 pieces, empty
  // ones included.
  TMPiece(std::string_view text, char delimiter);

  int PieceCount() const { return int(pieces_.size()); }
  // Piece i; empty for an index outside the pieces.
  std::string GetPiece(int i) const;
  // Replaces piece i, or appends empty pieces up to i and the value as piece i. The
  // value is kept whole, NUL bytes included.
  void SetPiece(int i, std::string_view value);

 private:
  char delimiter_;
  std::string text_;
  std::vector<std::string> pieces_;
};

}  // namespace kovra
