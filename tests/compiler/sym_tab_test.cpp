/*
 * Checks the pool that stores equal strings and equal typed numbers once, and the label table that
 * refers to it. Interning returns the byte offset of an equal entry or appends a new one, so
 * within one pool equal offsets mean equal names. Labels keep such an offset, and sorting them by
 * name therefore needs the pool as well. The label table is global while its count sits in the
 * context, so entries at or past the count may be left over from another test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/rt_sym_tab.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::raised;

class NamePoolTest : public testing::Test {
 protected:
  uint16_t intern(const std::string& text) { return rt_sym_tab_intern(*pool, text.data(), text.size()); }
  std::vector<uint8_t> entry(uint16_t offset, std::size_t size) const {
    return {pool->data + offset, pool->data + offset + size};
  }

  std::unique_ptr<NamePool> pool = std::make_unique<NamePool>();
};

TEST_F(NamePoolTest, EqualStringsShareOneEntryAndOthersGetTheirOwn) {
  // An entry costs its text plus two length bytes: AB fills 0 to 3, the empty string 4 to 5, ab 6
  // to 9.
  EXPECT_EQ(intern("AB"), 0);
  EXPECT_EQ(intern(""), 4);
  EXPECT_EQ(intern("ab"), 6);  // names are told apart exactly
  EXPECT_EQ(intern("A"), 10);  // prefixes and extensions of an entry are entries of their own
  EXPECT_EQ(intern("ABC"), 13);
  EXPECT_EQ(intern("AB"), 0);
  EXPECT_EQ(intern(""), 4);
  EXPECT_EQ(pool->size, 18);
  EXPECT_EQ(entry(0, 18), (std::vector<uint8_t>{2, 0, 'A', 'B', 0, 0, 2, 0, 'a', 'b', 1, 0, 'A', 3, 0, 'A', 'B', 'C'}));
}

TEST_F(NamePoolTest, EqualTypedNumbersShareOneEntryOfTheirKind) {
  const StringStackMark mark;
  const uint16_t five = rt_sym_tab_intern_value(*pool, rt_var_push_int(5));
  const uint16_t five_text = rt_sym_tab_intern_value(*pool, rt_var_push_cstr("5"));
  const uint16_t wide_five = rt_sym_tab_intern_value(*pool, rt_var_push_int64(5));
  const uint16_t half = rt_sym_tab_intern_value(*pool, rt_var_push_double(0.5));
  const uint16_t six = rt_sym_tab_intern_value(*pool, rt_var_push_int(6));
  // The offsets follow from the sizes: 6 for an int32, 3 for the text, 10 for an int64 and 10 for
  // a double. The same 5 thus gets three entries, one for each type.
  EXPECT_EQ((std::vector<uint16_t>{five, five_text, wide_five, half, six}), (std::vector<uint16_t>{0, 6, 9, 19, 29}));
  EXPECT_EQ(entry(five, 6), (std::vector<uint8_t>{0xFF, 0xFF, 5, 0, 0, 0}));

  EXPECT_EQ(rt_sym_tab_intern_value(*pool, rt_var_push_int(5)), five);
  EXPECT_EQ(rt_sym_tab_intern_value(*pool, rt_var_push_double(0.5)), half);
  EXPECT_EQ(rt_sym_tab_intern_value(*pool, rt_var_push_int64(5)), wide_five);
  EXPECT_EQ(intern("5"), five_text);  // a string constant and a name meet in one entry
  EXPECT_EQ(pool->size, 35);
}

TEST_F(NamePoolTest, NewEntriesMayFillThePoolExactlyAndNoFurther) {
  const StringStackMark mark;
  // With its length the filler ends at 32762, leaving room for exactly one six-byte int32 entry.
  intern(std::string(32760, 'x'));
  EXPECT_EQ(rt_sym_tab_intern_value(*pool, rt_var_push_int(1)), 32762);
  EXPECT_EQ(pool->size, 32768);
  EXPECT_EQ(raised([&] { rt_sym_tab_intern_value(*pool, rt_var_push_int(2)); }), "MAXSTRING ,M75, rt_sym_tab*109");

  // Empties the pool; the new filler ends at 32766, where just a two-byte empty string still fits.
  pool->size = 0;
  intern(std::string(32764, 'x'));
  EXPECT_EQ(intern(""), 32766);
  EXPECT_EQ(pool->size, 32768);
  EXPECT_EQ(raised([&] { intern("y"); }), "MAXSTRING ,M75, rt_sym_tab*139");

  // A Value already there is found even in a full pool; a string needs room first.
  EXPECT_EQ(rt_sym_tab_intern_value(*pool, rt_var_push_cstr("")), 32766);
  EXPECT_EQ(raised([&] { intern(""); }), "MAXSTRING ,M75, rt_sym_tab*139");
  EXPECT_EQ(pool->size, 32768);
}

class LabelTest : public testing::Test {
 protected:
  void SetUp() override { kvr_parser_init_routine(*context); }

  // The name is the first name_length characters of the line. The default kNoFormals marks a label
  // without a parameter list, which is not the same as 0 for empty parentheses.
  void add(const std::string& line, std::size_t name_length, uint16_t offset, uint16_t formals = kNoFormals) {
    rt_sym_tab_add_label(name_length, offset, formals, line.c_str(), *context);
  }

  ParserContextPtr context = kvr_parser_new_context();
};

TEST_F(LabelTest, EntriesNameTheirLabelThroughThePool) {
  add("START ; begin", 5, 0);
  add("a(x,y) q", 1, 12, 2);
  add("A() q", 1, 20, 0);
  ASSERT_EQ(context->label_count, 3);
  // Interning the name again gives back the existing entry's offset, which is what the label must
  // hold.
  const uint16_t start = rt_sym_tab_intern(context->pool, "START", 5);
  EXPECT_EQ(g_label_table[0].name, start);
  EXPECT_EQ(g_label_table[0].line, 0);
  EXPECT_EQ(g_label_table[0].formals, kNoFormals);
  EXPECT_EQ(g_label_table[1].name, rt_sym_tab_intern(context->pool, "a", 1));
  EXPECT_EQ(g_label_table[1].line, 12);
  EXPECT_EQ(g_label_table[1].formals, 2);
  EXPECT_EQ(g_label_table[2].name, rt_sym_tab_intern(context->pool, "A", 1));  // "A" and "a" differ
  EXPECT_EQ(g_label_table[2].formals, 0);
}

TEST_F(LabelTest, RedefinedLabelRaisesLabelredef) {
  add("EN q", 2, 0);
  add("ENTRY q", 5, 5);
  // EN and ENTRY coexist because whole names are compared; the second EN clashes although its
  // formals and offset differ.
  EXPECT_EQ(raised([&] { add("EN(a) q", 2, 10, 1); }), "LABELREDEF ,M57, rt_sym_tab*68");
  EXPECT_EQ(context->label_count, 2);
}

TEST_F(LabelTest, TableHolds2729LabelsAndRefusesOneMore) {
  // The names L0 to L2728 need 17993 pool bytes, so the table fills before the pool does. LAST is
  // a new name, which rules out a redefinition as the cause of the error.
  for (int i = 0; i < kMaxLabels; ++i) {
    const std::string name = std::string(1, 'L').append(std::to_string(i));
    add(name, name.size(), static_cast<uint16_t>(i));
  }
  EXPECT_EQ(context->label_count, 2729);
  EXPECT_EQ(g_label_table[2728].line, 2728);
  EXPECT_EQ(raised([&] { add("LAST", 4, 0); }), "MAXOBJCODE ,ZMAXOBJCODE, rt_sym_tab*75");
  EXPECT_EQ(context->label_count, 2729);
}

TEST_F(NamePoolTest, LabelsSortByTheirNames) {
  // Interned in an order that differs from the sorted one, so comparing offsets instead of names
  // would fail. A10 comes before A9 because digits are compared as characters, not as a number.
  const std::vector<std::string> names = {"b", "A10", "%Z", "A9", "B", "A"};
  std::vector<LabelEntry> labels;
  for (const std::string& name : names) labels.push_back({intern(name), 0, kNoFormals});
  std::sort(labels.begin(), labels.end(), [&](const LabelEntry& a, const LabelEntry& b) {
    return rt_sym_tab_compare_labels(*pool, a, b) < 0;
  });
  std::vector<std::string> sorted;
  for (const LabelEntry& l : labels) {
    const Value* name = rt_var_at(pool->data + l.name);
    sorted.emplace_back(rt_var_string_view(name));
  }
  // Collation weights (the built-in ones: byte order), a prefix first.
  EXPECT_EQ(sorted, (std::vector<std::string>{"%Z", "A", "A10", "A9", "B", "b"}));
  EXPECT_EQ(rt_sym_tab_compare_labels(*pool, labels[1], labels[1]), 0);
}

}  // namespace
}  // namespace kovra
