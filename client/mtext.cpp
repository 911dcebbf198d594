/*
 * Builds the literal in one pass, switching between a quoted run for bytes of 32 and up and a $C
 * group for the rest. The bytes a, 9 and 10 give "a"_$C(9,10).
 */
#include "client/mtext.h"

namespace kovra::client {

binstring mtext(const binstring& value) {
  if (value.length() == 0) return binstring("\"\"");
  enum class Open { nothing, run, group } open = Open::nothing;
  binstring literal;
  int codes = 0;  // in the open group
  for (uint32_t i = 0; i < value.length(); ++i) {
    const unsigned char byte = value.at(i);
    if (byte >= 32) {
      if (open == Open::group) literal.add(")_", 2);
      if (open != Open::run) literal.add_byte('"');
      open = Open::run;
      literal.add_byte(char(byte));
      if (byte == '"') literal.add_byte('"');
      continue;
    }
    if (open == Open::run) {
      literal.add("\"_$C(", 5);
    } else if (open == Open::nothing) {
      literal.add("$C(", 3);
    } else if (codes == 255) {
      // The 256th code in a row closes the full group and opens another, whose count starts again
      // from 0.
      literal.add(")_$C(", 5);
      codes = 0;
    } else {
      literal.add_byte(',');
    }
    if (open != Open::group) codes = 0;
    open = Open::group;
    literal.add(IntToStr(byte));
    ++codes;
  }
  literal.add_byte(open == Open::run ? '"' : ')');
  return literal;
}

}  // namespace kovra::client
