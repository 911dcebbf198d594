// The character tables of regular expressions and M pattern matching, built from the
// instance's case maps into the ServerBlock, in the regular-expression library's layout.
#pragma once

#include <cstddef>

namespace kovra {

inline constexpr std::size_t kPatternTablesSize = 1088;

// Offsets of the parts of the tables.
inline constexpr std::size_t kPatternLowerMap = 0;     // 256: each byte's lower-case form
inline constexpr std::size_t kPatternFlipMap = 256;    // 256: each byte's other case
inline constexpr std::size_t kPatternClassMaps = 512;  // ten 32-byte bitmaps, in PatternClass order
inline constexpr std::size_t kPatternTypes = 832;      // 256: PatternType flags of each byte

enum PatternClass : int {
  pc_space, pc_xdigit, pc_digit, pc_upper, pc_lower, pc_word, pc_graph, pc_print, pc_punct, pc_cntrl,
};
enum PatternType : unsigned char {
  pt_space = 0x01, pt_letter = 0x02, pt_lower = 0x04, pt_digit = 0x08, pt_word = 0x10,
};

// ASCII punctuation: the graphic characters that are neither letters nor digits.
inline bool rt_pattern_is_punct(unsigned char c) {
  const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return c > ' ' && c < 0x7F && !letter && !(c >= '0' && c <= '9');
}

// Fills the 1088 bytes from the upper-case and lower-case maps: a byte is upper case when
// it is its own upper-case form and not its own lower-case form, lower case the other
// way round, a letter when it is either; "_" is a word character. The space class holds
// tab, line feed, vertical tab, form feed, carriage return and space, the space type all
// but the vertical tab; printable is 0x20 and up; punctuation is ASCII's and the space.
void rt_pattern_init_char_classes(unsigned char* tables, const unsigned char* upper, const unsigned char* lower);

}  // namespace kovra
