/*
 * Writes a value as source text that yields it again. Numbers and strings in canonic number form
 * return as given; other strings pass byte by byte through a small state machine that opens and
 * closes quoted runs and code groups, and the length is checked on the finished text.
 */
#include "engine/functions/kvr_f_zquote.h"

#include <string>
#include <string_view>

#include "engine/core/rt_error.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_f_utils";
constexpr int kTooLongLine = 1315;
constexpr int kMaxStringCode = 75;
constexpr int kMaxCodesPerChar = 255;

bool is_control(unsigned char c) { return c < 32; }

// The literal built piece by piece: a quoted run, or a $C( run of codes.
class Literal {
 public:
  void printable(char c) {
    if (state_ != State::quoted) {
      if (state_ == State::codes) text_ += ")_";
      text_ += '"';
      state_ = State::quoted;
    }
    text_ += c;
    if (c == '"') text_ += '"';
  }

  void control(unsigned char c) {
    // The 256th control byte in a row takes the other branch, which closes the full group and
    // opens a new one.
    if (state_ == State::codes && codes_ < kMaxCodesPerChar) {
      text_ += ',';
    } else {
      if (state_ == State::quoted) text_ += "\"_";
      if (state_ == State::codes) text_ += ")_";
      text_ += "$C(";
      codes_ = 0;
      state_ = State::codes;
    }
    text_ += std::to_string(c);
    ++codes_;
  }

  // Closes the piece still open and moves the text out, so it is called once, last. An "a", a tab
  // and a "b" come out as "a"_$C(9)_"b".
  std::string finish() {
    if (state_ == State::quoted) text_ += '"';
    if (state_ == State::codes) text_ += ')';
    return std::move(text_);
  }

 private:
  // Names the piece open at the end of text_; start holds only until the first byte.
  enum class State { start, quoted, codes };
  State state_ = State::start;
  int codes_ = 0;
  std::string text_;
};

}  // namespace

const Value* kvr_f_zquote(const Value* v) {
  if (!rt_var_is_string(v)) return v;
  const std::string_view s = rt_var_string_view(v);
  {
    const StringStackMark mark;
    const Value* number;
    // Only the yes or no of the conversion is used; the original value is returned.
    if (!s.empty() && rt_var_to_number(v, &number, nm_canonic)) return v;
  }
  // The empty string needs its own case, because with no bytes the builder never opens a quote and
  // would return nothing.
  if (s.empty()) return rt_var_push_cstr("\"\"");
  Literal literal;
  for (const char c : s) {
    if (is_control(static_cast<unsigned char>(c))) {
      literal.control(static_cast<unsigned char>(c));
    } else {
      literal.printable(c);
    }
  }
  const std::string text = literal.finish();
  if (text.size() > kMaxStringLength) rt_raise_mcode(kMaxStringCode, ek_maxstring, kModule, kTooLongLine);
  return rt_var_push_bytes(text.size(), text.data());
}

}  // namespace kovra
