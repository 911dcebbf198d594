/*
 * Sorts bytes into classes through a 256-entry table of bit flags, then uses those flags to
 * measure labels and names. The scanners count fitting leading characters, looking no further than
 * kNameSignificant, and the yes/no checks compare that count with the full length. The table is
 * built on first use and only read afterwards.
 */
#include "engine/core/kvr_parser_chars.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace kovra {

namespace {

using CharClassTable = std::array<uint32_t, 256>;

void mark(CharClassTable& table, const char* members, uint32_t cls) {
  // The cast keeps 0xA0 from becoming a negative index where char is signed; OR accumulates
  // classes, so '.' is punctuation, terminator and number.
  for (const char* p = members; *p; ++p) table[static_cast<unsigned char>(*p)] |= cls;
}

CharClassTable build() {
  CharClassTable table{};
  for (int c = '0'; c <= '9'; ++c) table[size_t(c)] |= cc_digit | cc_number;
  for (int c = 'A'; c <= 'Z'; ++c) table[size_t(c)] |= cc_letter;
  for (int c = 'a'; c <= 'z'; ++c) table[size_t(c)] |= cc_letter;
  mark(table, "!#$%&'()*+,-./:<=>?@[\\|]^_{}~\t", cc_punctuation);
  mark(table, " \t\r\n\v\xA0", cc_white);
  mark(table, ",) \t\r\n($.:@^{}~", cc_terminator);
  mark(table, "-.", cc_number);
  return table;
}

const CharClassTable& table() {
  static const CharClassTable built = build();
  return built;
}

bool is_alnum(unsigned char c) { return kvr_char_is(c, cc_letter | cc_digit); }

// Empty text fails, as does text longer than kNameSignificant, because the scan stops short of its
// length.
bool whole_text(const Value* text, std::size_t count) { return count != 0 && count == rt_var_string_length(text); }

}  // namespace

void kvr_parser_init_char_classes() { table(); }

uint32_t kvr_char_classes(unsigned char c) { return table()[c]; }

std::size_t kvr_parser_label_length(const char* text, std::size_t length) {
  const std::size_t looked = std::min(length, kNameSignificant);
  std::size_t n = looked != 0 && text[0] == '%' ? 1 : 0;
  while (n < looked && is_alnum(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

bool kvr_parser_is_label(const Value* text) {
  return whole_text(text, kvr_parser_label_length(rt_var_string_bytes(text), rt_var_string_length(text)));
}

NameLength kvr_parser_name_length(std::size_t length, const char* text) {
  const std::size_t looked = std::min(length, kNameSignificant);
  // Unlike a label, a name cannot start with a digit: "10" gives count 0 here but label length 2.
  if (looked == 0 || (text[0] != '%' && !kvr_char_is(static_cast<unsigned char>(text[0]), cc_letter)))
    return {0, looked};
  std::size_t n = 1;
  while (n < looked && is_alnum(static_cast<unsigned char>(text[n]))) ++n;
  return {n, looked};
}

bool kvr_parser_is_name(const Value* text) {
  return whole_text(text, kvr_parser_name_length(rt_var_string_length(text), rt_var_string_bytes(text)).count);
}

}  // namespace kovra
