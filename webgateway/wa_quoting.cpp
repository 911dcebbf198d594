/*
 * Doubles quotes for M code, either everywhere or only inside the quoted subscripts of a
 * reference.
 */
#include "webgateway/wa_quoting.h"

namespace kovra {

std::string DoubleQuotas(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (const char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted;
}

std::string QuoteSubscripts(std::string_view reference) {
  std::string quoted;
  bool in_run = false;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const char c = reference[i];
    quoted += c;
    if (c != '"') continue;
    // A("x"y") becomes A("x""y"): the quote before y is doubled, the one before ")" closes the
    // run.
    if (!in_run) {
      in_run = true;
    } else if (i + 1 < reference.size() && (reference[i + 1] == ')' || reference[i + 1] == ',')) {
      in_run = false;
    } else {
      quoted += '"';
    }
  }
  return quoted;
}

}  // namespace kovra
