/*
 * Builds the character tables in one pass over the 256 byte values. Case comes from the two maps
 * given, while digits, blanks, graphics and controls are tested by fixed ASCII ranges. Each byte
 * then gets its map entries, its class bits and its type flags.
 */
#include "engine/storage/shared/rt_pattern_tables.h"

#include <cstring>

namespace kovra {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_xdigit(int c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_blank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }  // VT included
bool is_graph(int c) { return c > ' ' && c < 0x7F; }
bool is_cntrl(int c) { return c < ' ' || c == 0x7F; }

}  // namespace

void rt_pattern_init_char_classes(unsigned char* tables, const unsigned char* upper, const unsigned char* lower) {
  // The class bits below are only ever OR-ed in, so the bitmaps must start at zero.
  std::memset(tables, 0, kPatternTablesSize);
  unsigned char* classes = tables + kPatternClassMaps;
  for (int c = 0; c < 256; ++c) {
    // A byte that both maps leave unchanged, such as a digit, is neither upper nor lower.
    const bool is_upper = upper[c] == c && lower[c] != c;
    const bool is_lower = lower[c] == c && upper[c] != c;
    const bool is_word = is_upper || is_lower || is_digit(c) || c == '_';
    tables[kPatternLowerMap + c] = lower[c];
    tables[kPatternFlipMap + c] = is_lower ? upper[c] : lower[c];
    // Indexed by PatternClass, so the order must match that enum.
    const bool member[] = {is_blank(c), is_xdigit(c), is_digit(c),      is_upper,     is_lower,
                           is_word,     is_graph(c),  c >= ' ', rt_pattern_is_punct(static_cast<unsigned char>(c)) || c == ' ', is_cntrl(c)};
    // For 'A' (65) in pc_upper (3), this sets bit 1 of byte 3 * 32 + 8 = 104.
    for (int k = pc_space; k <= pc_cntrl; ++k)
      if (member[k]) classes[k * 32 + c / 8] |= static_cast<unsigned char>(1u << (c % 8));
    int type = 0;
    if (is_blank(c) && c != '\v') type |= pt_space;
    if (is_upper || is_lower) type |= pt_letter;
    if (is_lower) type |= pt_lower;
    if (is_digit(c)) type |= pt_digit;
    if (is_word) type |= pt_word;
    tables[kPatternTypes + c] = static_cast<unsigned char>(type);
  }
}

}  // namespace kovra
