#include "engine/core/kvr_parser_chars.h"

#include <array>
#include <cstddef>

namespace kovra {

namespace {

using CharClassTable = std::array<uint32_t, 256>;

void mark(CharClassTable& table, const char* members, uint32_t cls) {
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

}  // namespace

void kvr_parser_init_char_classes() { table(); }

uint32_t kvr_char_classes(unsigned char c) { return table()[c]; }

}  // namespace kovra
