/*
 * Turns an error number and its arguments into a finished message, and on request into a written
 * line and an exception. The format comes from kovraerr.ini in the install folder or, when that
 * yields nothing, from the built-in table; catalogue_format then fills in the arguments. The
 * logging and throwing functions all build on catalogue_message, so they agree on the wording. The
 * number appears only in the written line, not in the text returned or thrown.
 */
#include "engine/storage/base/db_catalogue.h"

#include <string>

#include "engine/core/db_exception.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_util_ini.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/folders.h"
#include "platform/std_handles.h"

namespace kovra {

namespace {

// In bytes, without the "Error N. " prefix, which is added after the cut.
constexpr size_t kMessageLimit = 1023;

struct BuiltinMessage {
  int number;
  const char* text;
};

// The spellings are the system's own and are kept as they are; 23 alone names what is
// wrong (the database name, shown) with its limit.
constexpr BuiltinMessage kBuiltin[] = {
    {1, "Failed to find current instance name in kovra.ini"},
    {2, "Failed to create synchronization object, code %s"},
    {3, "Failed to open file kovra.log to write"},
    {4, "Failed to remove file kovra.log.bak."},
    {5, "Failed to rename file kovra.log to file kovra.log.bak."},
    {6, "Failed to write to file kovra.log"},
    {7, "Failed to get local process memory area"},
    {8, "Failed to load file %s.N or file corrupted"},
    {9, "Failed to open common server memory area"},
    {10, "Failed to access to common server memory area"},
    {11, "Failed to create common shared memory"},
    {12, "Failed to create locking synchronization object"},
    {13, "Failed to create common locking memory area"},
    {14, "Failed to access locking memory"},
    {15, "Failed to open shared configuration object"},
    {16, "Failed to access shared confiuguration object"},
    {17, "Failed to create shared configuration object"},
    {18, "Configuration file does not contain database definitions"},
    {19, "Configuration file kovradb.ini does not contain al least one root datafile"},
    {21, "Error in extent specification (%s) in file kovradb.ini"},
    {22, "Unsupported key (%s) in configuration file kovradb.ini"},
    {23, "Database name is longer than %d characters: %s"},
    {24, "File name exceed maximum (%d bytes) in configuration file kovra.ini"},
    {25, "Database name (%s) contains illegal characters"},
    {26, "Failed to create page synchronization object"},
    {27, "Failed to create shared pages cache area"},
    {28, "Failed to create shared descriptors area"},
    {29, "Failed to create page queue object"},
    {30, "Failed to create pages cache synchronization object"},
    {31, "Failed to create pages cache semaphors memory area"},
    {32, "Failed to create pages cache semaphors objects"},
    {33, "Failed to create common statistics memory area"},
    {34, "Failed to open common statistics memory area"},
    {35, "Failed to create write synchronization object"},
    {36, "Failed to create journal daemon synchronization object"},
    {37, "Failed to create journal daemon synchronization memory area"},
    {38, "Failed to read journal header"},
    {39, "Failed to write journal header"},
    {40, "Failed to write journal file"},
    {41, "Failed to open before image journal file"},
    {42, "Failed to write to before image journal file"},
    {43, "Failed to create routine cache memory area"},
};

// The text of a catalogue message's log line.
std::string logged_text(int number, const std::string& text) { return "Error " + std::to_string(number) + ". " + text; }

}  // namespace

// Gives an empty string, not null, for a number outside the table, such as 20. The result points
// to a literal, so it stays valid and must not be freed.
const char* rt_error_catalogue_builtin(int number) {
  for (const auto& message : kBuiltin)
    if (message.number == number) return message.text;
  return "";
}

// Arguments are taken from left to right, and surplus ones are ignored. Message 23 with 31 and
// "abc" becomes "Database name is longer than 31 characters: abc". Inserted text is not scanned
// again, so a percent sign inside an argument stays as it is.
std::string catalogue_format(std::string_view format, CatalogueArgs args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // The zero stands in for a missing next character, so a percent sign at the very end is copied
    // as plain text.
    const char spec = i + 1 < format.size() ? format[i + 1] : '\0';
    // Other forms are copied unchanged and use up no argument: "%5d" comes out as "%5d".
    if (c != '%' || (spec != 's' && spec != 'd' && spec != '%')) {
      out += c;
      continue;
    }
    // Steps over the letter as well, so "%%d" gives "%d" instead of starting a new placeholder at
    // the second sign.
    ++i;
    if (spec == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) continue;  // a placeholder without an argument stays empty
    // The argument's own kind decides how it is printed, not the letter: a text given for %d is
    // inserted as text.
    out += next->is_number ? std::to_string(next->number) : std::string(next->text);
    ++next;
  }
  return out;
}

std::string catalogue_message(int number, CatalogueArgs args) {
  std::string text;
  util_ini_value(platform_install_folder() + "kovraerr.ini", "Errors", std::to_string(number), text);
  if (text.size() > kMessageLimit) text.resize(kMessageLimit);
  // An entry that is present but empty counts as missing and gets the built-in text too.
  if (text.empty()) text = rt_error_catalogue_builtin(number);
  text = catalogue_format(text, args);
  // Needed a second time because arguments lengthen the text: a 1000-byte format whose single %s
  // takes 100 bytes grows to 1098 and is cut to 1023.
  if (text.size() > kMessageLimit) text.resize(kMessageLimit);
  return text;
}

std::string rt_error_catalogue_text(int number, CatalogueArgs args) {
  std::string text = catalogue_message(number, args);
  // The message goes in as an argument, not as the format, since it may itself contain percent
  // signs. For 38 the built-in wording is logged as "Error 38. Failed to read journal header".
  log_write_line("%s", logged_text(number, text).c_str());
  return text;
}

// The log line is written while the exception's argument is built, so it precedes the throw and
// remains even if a caller swallows the exception.
void catalogue_throw(int number, CatalogueArgs args) { throw exception(rt_error_catalogue_text(number, args)); }

// Does not call log_write_line; the numbered line goes to standard error before the throw, while
// the exception carries the text without the number.
void catalogue_throw_unlogged(int number, CatalogueArgs args) {
  const std::string text = catalogue_message(number, args);
  const std::string line = log_line_form(logged_text(number, text));
  platform_std_error_write(line.data(), line.size());
  throw exception(text);
}

}  // namespace kovra
