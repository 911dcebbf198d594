// The numbered system messages and the fatal errors built from them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kovra {

// One argument of a catalogue text: fills a "%s" or a "%d" placeholder.
struct CatalogueArg {
  CatalogueArg(const char* s) : text(s ? s : "") {}
  CatalogueArg(std::string_view s) : text(s) {}
  CatalogueArg(const std::string& s) : text(s) {}
  CatalogueArg(int64_t n) : is_number(true), number(n) {}
  CatalogueArg(int n) : is_number(true), number(n) {}
  bool is_number = false;
  int64_t number = 0;
  std::string_view text;
};
using CatalogueArgs = std::initializer_list<CatalogueArg>;

// The built-in text of a message number; empty when the number has none.
const char* rt_error_catalogue_builtin(int number);

// Fills the "%s" and "%d" placeholders of `format` with `args` in order; "%%" is a
// percent sign and every other "%" stays as it is. Texts come from kovraerr.ini, so
// nothing else of printf's language may reach a formatter.
std::string catalogue_format(std::string_view format, CatalogueArgs args);

// The text of message `number` (kovraerr.ini beside the program, section Errors, when it
// gives a non-empty value; the built-in text otherwise), formatted, at most 1023 bytes.
std::string catalogue_message(int number, CatalogueArgs args);

// The formatted text, also logged as "%s: Error %d. %s\r\n" (time stamp, number, text).
std::string rt_error_catalogue_text(int number, CatalogueArgs args);

// Logs the message and throws it as `exception`.
[[noreturn]] void catalogue_throw(int number, CatalogueArgs args);
// For failures of the logging path itself: writes the message to standard error in the
// logged form, never to the log, and throws it as `exception`.
[[noreturn]] void catalogue_throw_unlogged(int number, CatalogueArgs args);

}  // namespace kovra
