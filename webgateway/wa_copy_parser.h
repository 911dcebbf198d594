// TCopyParser: the page templates' tokenizer. It reads the template buffer token by token
// and copies what the template engine asks for to the page. Positions are offsets from
// the start of the buffer, never pointers, so a saved state stays valid after an include
// has edited the buffer and when a loop goes back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

// Token kinds: the end of text, a symbol, or the byte value of a token of one byte.
inline constexpr int kTokenEnd = 0;
inline constexpr int kTokenSymbol = 256;

// Where the tokenizer stands: the next byte to read, the start of the current token and
// the line (from 1). The current token's kind is not part of it.
struct TCopyParserState {
  std::size_t source = 0;
  std::size_t token_start = 0;
  int line = 1;
};

class TCopyParser {
 public:
  // Starts at the first byte, line 1, and reads the first token, copying the blanks
  // before it to `page`. Both strings must outlive the parser; `buffer` may be edited
  // between calls as long as the positions in use stay meaningful.
  TCopyParser(const std::string& buffer, std::string& page);

  int Token() const { return token_; }
  int Line() const { return state_.line; }
  // The bytes from the token start to the source position.
  std::string_view TokenString() const;

  // Skips the blanks after the current token (bytes 1 to 32; each line feed adds a
  // line), copying them to the page when asked, and reads the next token: its kind.
  int SkipToken(bool copy_blanks);
  void CopyTokenToOutput();
  // From the current token on, the blanks and token texts up to, not including, the
  // next token of `kind` or the end of text; that token is then current.
  std::string SkipToToken(int kind);
  // The first byte from the source position on that is not a blank; 0 at the end.
  char PeekNonBlank() const;

  TCopyParserState GetState() const { return state_; }
  // Goes back to (or on to) a saved state; SkipToken then reads the token there.
  void SetState(const TCopyParserState& state) { state_ = state; }

 private:
  // The byte at `position`; 0 past the end of the buffer (a zero byte ends the text).
  unsigned char At(std::size_t position) const;
  // Moves over the blanks at the source position; with `into` set they are appended there.
  void SkipBlanks(std::string* into);
  void ReadToken();

  const std::string& buffer_;
  std::string& page_;
  TCopyParserState state_;
  int token_ = kTokenEnd;
};

}  // namespace kovra
