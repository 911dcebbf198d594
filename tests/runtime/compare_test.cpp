/*
 * Checks that the engine's comparison functions agree with one another and with the byte order of
 * encoded subscripts. Tests push values on the string stack, pass the pointers to a comparison and
 * look only at the sign of the result. The base fixture empties that stack around a test, so
 * pushed pointers must not outlive it. The derived fixture also writes a collation file, takes the
 * instance lock and obtains the server block, in that order, so the same comparisons run under
 * reversed weights.
 */
#include "engine/core/rt_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/db_collation.h"
#include "engine/core/rt_key.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "tests/support/test_installation.h"
#include "tests/support/value_helpers.h"
#include "tests/support/engine_probes.h"

namespace kovra {
namespace {

using test::pushed_int;
using test::pushed_string;

struct CompareTest : testing::Test {
  void SetUp() override { rt_var_stack_reset(); }
  void TearDown() override { rt_var_stack_reset(); }
};

// Reduces a result to -1, 0 or 1, so a comparison may return any magnitude: -7 gives 0 - 1 = -1.
int sign(int c) { return (c > 0) - (c < 0); }


TEST_F(CompareTest, CollationEdgeCases) {
  // The values are pushed while this table is built and must stay on the stack until the loop
  // ends. Canonic numbers in text compare as numbers, so "2" comes before "10", while "2a" and
  // "10a" compare by bytes and '2' is above '1'. Doubles count to 12 digits: 0.1 + 0.2 equals 0.3,
  // and 123456789012345.0 counts as 123456789012000, below the integer with the same digits.
  const struct {
    const char* what;
    const Value* left;
    const Value* right;
    // Expected sign of left against right.
    int order;
  } cases[] = {
      {"empty before -1", pushed_string(""), pushed_int(-1), -1},
      {"empty before the text -1", pushed_string(""), pushed_string("-1"), -1},
      {"-1 before 0", pushed_string("-1"), pushed_string("0"), -1},
      {"0 before a", pushed_int(0), pushed_string("a"), -1},
      {"2 before 10", pushed_string("2"), pushed_string("10"), -1},
      {"2a after 10a", pushed_string("2a"), pushed_string("10a"), 1},
      {"1 equals \"1\"", pushed_int(1), pushed_string("1"), 0},
      {"\"1\" and \"1.0\" differ", pushed_string("1"), pushed_string("1.0"), -1},
      {".5 is canonic", pushed_string(".5"), rt_var_push_double(0.5), 0},
      {"0.5 is a string", pushed_string("0.5"), pushed_int(7), 1},
      {"2000000000 after -2000000000", pushed_int(2000000000), pushed_int(-2000000000), 1},
      {"int64 against int32", rt_var_push_int64(-5000000000), pushed_int(-2147483647 - 1), -1},
      {"int64 neighbours", rt_var_push_int64(INT64_MAX), rt_var_push_int64(INT64_MAX - 1), 1},
      {"equal to 12 digits", rt_var_push_double(0.1 + 0.2), rt_var_push_double(0.3), 0},
      {"an integer keeps all its digits", rt_var_push_int64(123456789012345), rt_var_push_double(123456789012345.0),
       1},
      {"5 and 5.0", pushed_int(5), rt_var_push_double(5.0), 0},
      {"strings by weight", pushed_string("ab"), pushed_string("b"), -1},
      {"a prefix first", pushed_string("ab"), pushed_string("abc"), -1},
      {"bytes unsigned", pushed_string("\xFF"), pushed_string("z"), 1},
      {"equal strings", pushed_string("same"), pushed_string("same"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sign(rt_compare_collate(c.left, c.right)), c.order);
    // Swapping the operands must flip the sign, and equal values must stay equal.
    EXPECT_EQ(sign(rt_compare_collate(c.right, c.left)), -c.order);
    EXPECT_EQ(sign(rt_compare_scoped(c.left, c.right)), c.order);
  }
}

// Here the type decides and text is not examined for a number: "10" sorts below "2" because '1' is
// below '2'. The empty string still precedes numbers, and the integer width makes no difference.
TEST_F(CompareTest, TypedValuesAreNotDetected) {
  EXPECT_GT(rt_compare_values(pushed_string("1"), pushed_int(1)), 0) << "a string is a string";
  EXPECT_LT(rt_compare_values(pushed_string("10"), pushed_string("2")), 0) << "by bytes";
  EXPECT_LT(rt_compare_values(pushed_string(""), pushed_int(-1)), 0);
  EXPECT_LT(rt_compare_values(pushed_int(-1), pushed_int(0)), 0);
  EXPECT_EQ(rt_compare_values(pushed_int(7), rt_var_push_int64(7)), 0);
}

TEST_F(CompareTest, ScopedComparisonPutsTheStringStackBack) {
  const Value* a = pushed_string("12");
  const Value* b = pushed_string("3");
  const Value* twelve = pushed_int(12);
  // Taken after the three pushes, so restoring to this mark drops later temporaries but keeps the
  // operands.
  const StackMark before = rt_var_stack_mark();
  EXPECT_GT(rt_compare_scoped(a, b), 0);
  EXPECT_EQ(rt_var_stack_mark(), before);
  EXPECT_GT(rt_compare_collate(a, b), 0);
  EXPECT_NE(rt_var_stack_mark(), before) << "the canonic test leaves its numbers";
  // Without this, the last check would start from the mark that the collating comparison moved.
  rt_var_stack_restore(before);
  EXPECT_EQ(rt_compare_nocase(twelve, a), 0);
  EXPECT_EQ(rt_var_stack_mark(), before) << "nocase formats numbers and puts the stack back";
}

// Numbers and non-empty strings: the collation of values agrees with the order of
// their keys, which the trees and the B-trees use.
TEST_F(CompareTest, CollationAgreesWithTheKeyOrder) {
  // The fixed seed repeats the same values from run to run, so a failing pair can be reproduced.
  std::mt19937_64 random(11);
  std::vector<const Value*> values;
  for (int i = 0; i < 400; ++i) {
    switch (random() % 5) {
      case 0: values.push_back(pushed_int(int32_t(random() % 2001) - 1000)); break;
      // The shift of 0 to 63 bits spreads the magnitudes from full 64-bit values down to 0 and -1.
      case 1: values.push_back(rt_var_push_int64(int64_t(random()) >> (random() % 64))); break;
      case 2: {
        const double x = double(int64_t(random() % 2000001) - 1000000) / double(1 + random() % 1000);
        // Scales by powers of ten from -30 to 29, so the keys meet very small and very large
        // exponents of both signs.
        values.push_back(rt_var_push_double(x * std::pow(10.0, int(random() % 60) - 30)));
        break;
      }
      case 3: values.push_back(rt_var_push_double(double(int64_t(random()) >> (random() % 64)))); break;
      default: {
        // At least one character, because the empty string is outside what this test claims.
        std::string s(1 + random() % 6, ' ');
        // Three letters over short lengths make duplicates and prefixes frequent, which are the
        // ties a key order must settle correctly.
        for (char& c : s) c = char('a' + random() % 3);
        values.push_back(rt_var_push_bytes(s.size(), s.data()));
      }
    }
  }
  for (const Value* a : values) {
    uint8_t ea[kMaxEncodedSubscript];
    rt_gbl_key_encode_subscript(ea, a);
    for (const Value* b : values) {
      uint8_t eb[kMaxEncodedSubscript];
      rt_gbl_key_encode_subscript(eb, b);
      // Covers both orders of a pair and a value against itself. The assertion stops at the first
      // mismatch, which keeps one fault from printing thousands of lines.
      ASSERT_EQ(sign(rt_compare_values(a, b)), sign(rt_gbl_key_compare_subscript(ea, eb)))
          << rt_var_string_view(rt_var_string_of(a)) << " vs " << rt_var_string_view(rt_var_string_of(b));
    }
  }
}

TEST_F(CompareTest, NamesBytesAndCase) {
  EXPECT_LT(rt_compare_names(pushed_string("AB"), pushed_string("ABC")), 0);
  // The first differing byte decides before length does, so the shorter "B" comes after "AB".
  EXPECT_GT(rt_compare_names(pushed_string("B"), pushed_string("AB")), 0);
  EXPECT_LT(rt_compare_names(pushed_string("10"), pushed_string("9")), 0) << "names are never numbers";
  EXPECT_EQ(rt_compare_names(pushed_string("%x"), pushed_string("%x")), 0);

  EXPECT_GT(rt_compare_bytes("\x80", 1, "\x7F", 1), 0) << "unsigned bytes";
  EXPECT_LT(rt_compare_bytes("ab", 2, "abc", 3), 0);
  EXPECT_EQ(rt_compare_bytes("", 0, "", 0), 0);
  EXPECT_GT(rt_compare_bytes("b", 1, "abc", 3), 0);

  EXPECT_EQ(rt_compare_nocase(pushed_string("User"), pushed_string("USER")), 0);
  // Folding decides this one: 'C' is below 'D', whereas the raw bytes would put 'a' (97) after 'A'
  // (65).
  EXPECT_LT(rt_compare_nocase(pushed_string("abc"), pushed_string("ABD")), 0);
  EXPECT_GT(rt_compare_nocase(pushed_string("abcd"), pushed_string("ABC")), 0);
  EXPECT_NE(rt_compare_nocase(pushed_string("\xE4"), pushed_string("\xC4")), 0) << "the built-in case maps know only a-z";
  // The double is compared through its text, which has no zero before the point.
  EXPECT_EQ(rt_compare_nocase(rt_var_push_double(0.25), pushed_string(".25")), 0);
}

// An instance whose collation file reverses the byte order, held for one test.
struct CompareHeldCollationTest : CompareTest {
  void SetUp() override {
    CompareTest::SetUp();
    // Three tables of 256 bytes each: reversed weights, a mapping of a-z to capitals, and an
    // identity mapping. With these weights 'a' (97) gets 158 and 'b' (98) gets 157.
    std::string tables(768, '\0');
    for (int c = 0; c < 256; ++c) {
      tables[size_t(c)] = char(255 - c);
      tables[size_t(256 + c)] = char(c >= 'a' && c <= 'z' ? c - 32 : c);
      tables[size_t(512 + c)] = char(c);
    }
    // Both files must exist before the server block is obtained below, since the block takes its
    // weights from them. The Locale setting names the file without its extension.
    test::write_home_file("nat/reversed.N", tables);
    test::write_home_file("kovra.ini",
                          "[Server]\nInstallName=" + test::test_installation().instance + "\nLocale=reversed\n");
    ASSERT_TRUE(test::take_instance_lock());
    ASSERT_NE(shm_get_server_block(), nullptr);
  }
  // The lock is released only after the block is closed and the shared objects are removed.
  // Rewriting the settings without Locale keeps the reversed order out of later tests.
  void TearDown() override {
    shm_server_block_close();
    shm_remove_instance_objects(test::test_installation().instance);
    shm_instance_lock_release();
    test::write_home_file("kovra.ini", "[Server]\nInstallName=" + test::test_installation().instance + "\n");
    CompareTest::TearDown();
  }
};

TEST_F(CompareHeldCollationTest, TheServerBlockWeightsOrderStringsAndKeys) {
  EXPECT_GT(rt_compare_names(pushed_string("a"), pushed_string("b")), 0);
  EXPECT_LT(rt_compare_collate(pushed_string("b"), pushed_string("a")), 0);
  EXPECT_LT(rt_compare_collate(pushed_string("ab"), pushed_string("abc")), 0) << "a prefix still first";
  // By weight alone '9' (198) would follow 'a' (158), so this shows that the number test comes
  // before the weights.
  EXPECT_LT(rt_compare_collate(pushed_string("9"), pushed_string("a")), 0) << "numbers still before strings";
  EXPECT_EQ(rt_compare_nocase(pushed_string("abc"), pushed_string("ABC")), 0);

  uint8_t a[kMaxEncodedSubscript];
  uint8_t b[kMaxEncodedSubscript];
  rt_gbl_key_encode_subscript(a, pushed_string("a"));
  rt_gbl_key_encode_subscript(b, pushed_string("b"));
  // The key stores the weight, 158, in place of the character, which is why keys can be compared
  // without the table.
  EXPECT_EQ(a[2], 255 - 'a');
  EXPECT_GT(rt_gbl_key_compare_subscript(a, b), 0);
  // Reversal is its own inverse: 255 - 158 gives 97 again.
  EXPECT_EQ(rt_var_string_view(rt_gbl_key_decode_subscript(a)), "a") << "the inverse weights give the byte back";
}

// The tables in force are the held block's own, kept per process: a change of them in
// place shows at the next comparison, and giving the block up puts the built-in ones back.
TEST_F(CompareHeldCollationTest, TheTablesInForceFollowTheHeldBlock) {
  ServerBlock* block = shm_server_block_held();
  ASSERT_NE(block, nullptr);
  EXPECT_GT(rt_compare_collate(pushed_string("a"), pushed_string("b")), 0);
  // Writes straight into the held block, leaving 'a' with 157 and 'b' with 158. A comparison
  // working from an earlier copy of the weights would still give the old order.
  std::swap(block->weights[uint8_t('a')], block->weights[uint8_t('b')]);
  EXPECT_LT(rt_compare_collate(pushed_string("a"), pushed_string("b")), 0) << "the changed weights";
  std::swap(block->weights[uint8_t('a')], block->weights[uint8_t('b')]);
  EXPECT_GT(rt_compare_collate(pushed_string("a"), pushed_string("b")), 0);

  // The block pointer must not be used past this call.
  shm_server_block_close();
  EXPECT_LT(rt_compare_collate(pushed_string("a"), pushed_string("b")), 0) << "the built-in order without a block";
  EXPECT_EQ(collation_active().weights, collation_builtin().weights);
  // The instance lock from SetUp is still held here, and TearDown closes the block obtained again.
  ASSERT_NE(shm_get_server_block(), nullptr);
  EXPECT_GT(rt_compare_collate(pushed_string("a"), pushed_string("b")), 0) << "the block's order again once it is held";
}

}  // namespace
}  // namespace kovra
