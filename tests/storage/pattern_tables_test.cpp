// The character tables of regular expressions and M patterns, against the library's own
// C-locale tables and with a collation of its own.
#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstring>
#include <vector>

#include "engine/core/db_collation.h"
#include "engine/storage/shared/rt_pattern_tables.h"

namespace kovra {
namespace {

using Tables = std::array<unsigned char, kPatternTablesSize>;

Tables built(const unsigned char* upper, const unsigned char* lower) {
  Tables t{};
  rt_pattern_init_char_classes(t.data(), upper, lower);
  return t;
}

bool in_class(const Tables& t, PatternClass k, int c) { return (t[kPatternClassMaps + k * 32 + c / 8] >> (c % 8)) & 1; }

// With the built-in collation the tables are the library's C-locale ones but for three
// choices of their own: printable runs from 0x20 to 0xFF, punctuation holds the space,
// and the vertical tab is no space type.
TEST(PatternTables, BuiltinCollationGivesTheLibrarysTablesButForThreeChoices) {
  const Tables ours = built(collation_builtin().upper, collation_builtin().lower);
  const unsigned char* library = pcre2_maketables(nullptr);
  ASSERT_NE(library, nullptr);
  Tables expected;
  std::memcpy(expected.data(), library, kPatternTablesSize);
  pcre2_maketables_free(nullptr, library);
  for (int c = 0x7F; c < 256; ++c) expected[kPatternClassMaps + pc_print * 32 + c / 8] |= uint8_t(1u << (c % 8));
  expected[kPatternClassMaps + pc_punct * 32 + ' ' / 8] |= uint8_t(1u << (' ' % 8));
  expected[kPatternTypes + '\v'] &= uint8_t(~pt_space);
  for (std::size_t i = 0; i < kPatternTablesSize; ++i) EXPECT_EQ(ours[i], expected[i]) << "byte " << i;
}

// é (0xE9) and É (0xC9) as a case pair: letters of their cases, word characters, each
// the other's flip, é the lower form of both.
TEST(PatternTables, CollationCasePairsAreLettersOfTheirCase) {
  std::array<unsigned char, 256> upper, lower;
  std::memcpy(upper.data(), collation_builtin().upper, 256);
  std::memcpy(lower.data(), collation_builtin().lower, 256);
  upper[0xE9] = 0xC9;
  lower[0xC9] = 0xE9;
  const Tables t = built(upper.data(), lower.data());
  const struct {
    int c;
    bool upper, lower;
    int flip, lower_form;
  } cases[] = {
      {0xE9, false, true, 0xC9, 0xE9}, {0xC9, true, false, 0xE9, 0xE9}, {'a', false, true, 'A', 'a'},
      {'Z', true, false, 'z', 'z'},    {0xE8, false, false, 0xE8, 0xE8}, {'_', false, false, '_', '_'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(in_class(t, pc_upper, c.c), c.upper);
    EXPECT_EQ(in_class(t, pc_lower, c.c), c.lower);
    const bool word = c.upper || c.lower || c.c == '_';
    EXPECT_EQ(in_class(t, pc_word, c.c), word) << "\\w in a class";
    EXPECT_EQ((t[kPatternTypes + c.c] & pt_word) != 0, word) << "\\w and \\b outside";
    EXPECT_EQ((t[kPatternTypes + c.c] & pt_letter) != 0, c.upper || c.lower);
    EXPECT_EQ((t[kPatternTypes + c.c] & pt_lower) != 0, c.lower);
    EXPECT_EQ(t[kPatternFlipMap + c.c], c.flip);
    EXPECT_EQ(t[kPatternLowerMap + c.c], c.lower_form);
  }
}

}  // namespace
}  // namespace kovra
