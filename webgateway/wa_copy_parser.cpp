/*
 * Cuts the template buffer into tokens, one read at a time: blanks are passed first, then the
 * token start, the source position and the kind are set together. Text reaches the page only as
 * the blanks a caller asks for and through CopyTokenToOutput. SetState leaves the kind as it was,
 * so a read must follow before Token() fits the new position.
 */
#include "webgateway/wa_copy_parser.h"

namespace kovra {

namespace {

bool symbol_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool symbol_part(unsigned char c) { return symbol_start(c) || (c >= '0' && c <= '9'); }
bool blank(unsigned char c) { return c >= 1 && c <= 32; }

}  // namespace

TCopyParser::TCopyParser(const std::string& buffer, std::string& page) : buffer_(buffer), page_(page) {
  SkipToken(true);
}

unsigned char TCopyParser::At(std::size_t position) const {
  return position < buffer_.size() ? static_cast<unsigned char>(buffer_[position]) : 0;
}

std::string_view TCopyParser::TokenString() const {
  return std::string_view(buffer_).substr(state_.token_start, state_.source - state_.token_start);
}

void TCopyParser::SkipBlanks(std::string* into) {
  const std::size_t from = state_.source;
  for (unsigned char c; blank(c = At(state_.source)); ++state_.source) {
    if (c == '\n') ++state_.line;
  }
  if (into != nullptr) into->append(buffer_, from, state_.source - from);
}

void TCopyParser::ReadToken() {
  state_.token_start = state_.source;
  const unsigned char c = At(state_.source);
  if (c == 0) {
    token_ = kTokenEnd;
  } else if (symbol_start(c)) {
    // The first byte is already known to start a symbol, so the source moves before the test; the
    // 0 that At gives past the end stops the loop.
    while (symbol_part(At(++state_.source))) {
    }
    token_ = kTokenSymbol;
  } else {
    ++state_.source;
    token_ = c;
  }
}

int TCopyParser::SkipToken(bool copy_blanks) {
  SkipBlanks(copy_blanks ? &page_ : nullptr);
  ReadToken();
  return token_;
}

void TCopyParser::CopyTokenToOutput() { page_ += TokenString(); }

std::string TCopyParser::SkipToToken(int kind) {
  std::string text;
  while (true) {
    // A read comes before the test, so the token current at the call is neither tested nor added.
    SkipBlanks(&text);
    ReadToken();
    if (token_ == kind || token_ == kTokenEnd) return text;
    text += TokenString();
  }
}

char TCopyParser::PeekNonBlank() const {
  std::size_t position = state_.source;
  while (blank(At(position))) ++position;
  return static_cast<char>(At(position));
}

}  // namespace kovra
