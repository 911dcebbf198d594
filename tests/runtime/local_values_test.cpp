// Local variables: SET, GET, $GET, $DATA, $INCREMENT, the three KILL forms of a
// reference, subscripts as keys, and the value blocks behind the nodes.
#include <ostream>
#include <string>

#include "engine/runtime/vars/kvr_local.h"
#include "tests/runtime/local_fixture.h"

namespace kovra::test {
namespace {

using LocalValues = LocalTest;

// x(1)=1, x(1,5)="a", x(2)=2
void small_array() {
  LocalTest::set("x(1)", "i:1");
  LocalTest::set("x(1,5)", "s:a");
  LocalTest::set("x(2)", "i:2");
}

TEST_F(LocalValues, DataTellsValueAndDescendants) {
  small_array();
  struct Case {
    const char* ref;
    int data;
    const char* value;
  };
  // $DATA adds 1 for a value and 10 for descendants: x has only descendants (10), x(1) both (11),
  // x(2) only a value (1). X is another variable than x, since names keep their case.
  for (const Case& c : {Case{"x", 10, "undefined"}, Case{"x(1)", 11, "i:1"}, Case{"x(1,5)", 1, "s:a"},
                        Case{"x(2)", 1, "i:2"}, Case{"x(3)", 0, "undefined"}, Case{"x(1,5,1)", 0, "undefined"},
                        Case{"x(0)", 0, "undefined"}, Case{"y", 0, "undefined"}, Case{"X", 0, "undefined"}}) {
    SCOPED_TRACE(c.ref);
    // Starts as null so that a node without a value can be told apart: copy must stay null for x,
    // which exists but holds none.
    const Value* copy = nullptr;
    EXPECT_EQ(rt_var_int32(kvr_local_data(ref(c.ref), -1, &copy)), c.data);
    EXPECT_EQ(copy ? show(copy) : "undefined", c.value);
    EXPECT_EQ(value(c.ref), c.value);
  }
}

TEST_F(LocalValues, SetReplacesAndGetCopies) {
  set("v", "s:first");
  // The pointer is kept across the next SET on purpose. If it led to the node's own block, storing
  // 2.5 could overwrite the text it shows.
  const Value* read = kvr_local_get(ref("v"));
  set("v", "d:2.5");
  EXPECT_EQ(show(read), "s:first") << "GET hands out a copy";
  EXPECT_EQ(get("v"), "d:2.5");
  set("v", "I:10000000000");
  // 10000000000 is beyond the 32-bit maximum of 2147483647, so it has to be held and returned as a
  // 64-bit integer.
  EXPECT_EQ(get("v"), "I:10000000000");
  kvr_local_set_by_name(str("w"), make("s:"));
  EXPECT_EQ(show(kvr_local_get(ref("w"))), "s:");
  EXPECT_EQ(data("w"), 1) << "the empty string is a value";
}

TEST_F(LocalValues, AbsentNodesRaiseUndefinedWithTheReference) {
  small_array();
  EXPECT_EQ(raised([] { kvr_local_get(ref("x(1,6)")); }), "UNDEFINED ,M6, kvr_local*1254");
  EXPECT_NE(zerror().find("*x(1,6)"), std::string::npos) << zerror();
  // x has descendants but no value, and reading it fails just like reading an absent node.
  EXPECT_EQ(raised([] { kvr_local_get(ref("x")); }), "UNDEFINED ,M6, kvr_local*1254");
  uint8_t site[2] = {};
  EXPECT_EQ(raised([&] { kvr_local_get_at(site, str("y")); }), "UNDEFINED ,M6, kvr_local*1151") << "at a site";
  // The flag picks the answer for a missing variable: true gives a null pointer, which the caller
  // must test, false gives the empty string.
  EXPECT_EQ(kvr_local_get_defined(ref("y"), true), nullptr);
  EXPECT_EQ(show(kvr_local_get_defined(ref("y"), false)), "s:");
}

TEST_F(LocalValues, KillFormsOfAReference) {
  struct Case {
    void (*kill)(RefRecord&);
    const char* target;
    const char* left;  // the listing afterwards
  };
  // For x(1), KILL takes the node and its child, KVALUE only the value, KSUBSCRIPTS only the
  // child. For x, which has no value, KVALUE changes nothing and the other two both empty the
  // array. Killing an absent node or variable does nothing and raises no error.
  const Case cases[] = {
      {kvr_local_kill, "x(1)", "x(2)=2\n"},
      {kvr_local_kvalue, "x(1)", "x(1,5)=\"a\"\nx(2)=2\n"},
      {kvr_local_ksubscripts, "x(1)", "x(1)=1\nx(2)=2\n"},
      {kvr_local_kill, "x", ""},
      {kvr_local_kvalue, "x", "x(1)=1\nx(1,5)=\"a\"\nx(2)=2\n"},
      {kvr_local_ksubscripts, "x", ""},
      {kvr_local_kill, "x(1,5)", "x(1)=1\nx(2)=2\n"},
      {kvr_local_kill, "x(3)", "x(1)=1\nx(1,5)=\"a\"\nx(2)=2\n"},
      {kvr_local_kill, "y", "x(1)=1\nx(1,5)=\"a\"\nx(2)=2\n"},
  };
  const uint32_t empty = in_use();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    small_array();
    c.kill(ref(c.target));
    EXPECT_EQ(listing(), c.left);
    kvr_local_kill(ref("x"));
    // Killing what is left must bring the area back to its level before the first round, so no
    // form may drop a node without freeing it and its value.
    EXPECT_EQ(in_use(), empty);
  }
  set("x(1)", "i:1");
  // With its value gone x(1) has nothing left and is removed, and so is x, which existed only as
  // its parent.
  kvr_local_kvalue(ref("x(1)"));
  EXPECT_EQ(data("x(1)"), 0);
  EXPECT_EQ(data("x"), 0) << "no node is left behind";
  EXPECT_TRUE(area_sound());
}

TEST_F(LocalValues, KeysOrderNumbersBeforeStrings) {
  // Canonic numbers arrive as numbers whichever way they were written; the rest stay strings.
  for (const char* r : {"k(\"01\")", "k(1)", "k(\"1.0\")", "k(-1)", "k(1.5)", "k(\"a\")", "k(10)", "k(\"10\")",
                        "k(\"-0\")", "k(\" 1\")", "k(\"1E2\")", "k(.5)", "k(\"B\")"}) {
    set(r, std::string("s:") + r);
  }
  // Thirteen SETs leave twelve nodes: k(10) and k("10") are one key, and the later value wins.
  // Numbers come first by size, then strings by their bytes: blank, minus, digits, capitals, small
  // letters. "01", "1.0", "-0" and "1E2" are not in canonic form, so they sort as strings.
  EXPECT_EQ(listing(),
            "k(-1)=\"k(-1)\"\nk(.5)=\"k(.5)\"\nk(1)=\"k(1)\"\nk(1.5)=\"k(1.5)\"\nk(10)=\"k(\"10\")\"\n"
            "k(\" 1\")=\"k(\" 1\")\"\nk(\"-0\")=\"k(\"-0\")\"\nk(\"01\")=\"k(\"01\")\"\nk(\"1.0\")=\"k(\"1.0\")\"\n"
            "k(\"1E2\")=\"k(\"1E2\")\"\nk(\"B\")=\"k(\"B\")\"\nk(\"a\")=\"k(\"a\")\"\n");
  // One number, one key, however it is held.
  RefRecord& wide = ref("k(0)");
  // The subscript 0 only provides a record with one slot to overwrite. A 64-bit integer and a
  // double of value 10 must both find the node that was stored under 10.
  wide.subscripts[0] = rt_var_push_int64(10);
  EXPECT_EQ(show(kvr_local_get(wide)), "s:k(\"10\")");
  wide.subscripts[0] = rt_var_push_double(10.0);
  EXPECT_EQ(show(kvr_local_get(wide)), "s:k(\"10\")");
}

TEST_F(LocalValues, SubscriptsAreCheckedFirst) {
  struct Case {
    std::string ref;
    const char* error;
  };
  // Two length checks follow each other: 257 characters fail the first, 251 pass it but fail when
  // the key is encoded, and 250 are accepted.
  const Case cases[] = {
      {"x(\"\")", "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*109"},
      {"x(\"\",1)", "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*109"},
      {"x(\"" + std::string(257, 'a') + "\")", "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*133"},
      {"x(\"" + std::string(251, 'a') + "\")", "SUBSCRIPT ,ZSUBSCRIPT, rt_gbl_key_encode*653"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.substr(0, 12));
    EXPECT_EQ(raised([&] { set(c.ref, "i:1"); }), c.error);
    // The subscript error comes even though no such node exists. A lookup before the check would
    // have raised UNDEFINED here, and the KILL below would have passed silently.
    EXPECT_EQ(raised([&] { kvr_local_get(ref(c.ref)); }), c.error);
    EXPECT_EQ(raised([&] { kvr_local_kill(ref(c.ref)); }), c.error);
  }
  set("x(\"" + std::string(250, 'a') + "\")", "i:1");
  EXPECT_EQ(data("x"), 10);
  EXPECT_TRUE(area_sound());
}

TEST_F(LocalValues, IncrementAddsNumerically) {
  struct Case {
    const char* start;      // "" for no node
    const char* increment;  // "" for none (1)
    const char* result;
  };
  // An absent node counts as 0 and a missing increment as 1. A string counts by its leading
  // number, so 3abc plus 1 is 4 and abc plus -2 is -2. The last case reaches the largest signed
  // 64-bit integer and must stay an exact integer.
  for (const Case& c : {Case{"", "", "i:1"}, Case{"", "d:2.5", "d:2.5"}, Case{"i:4", "", "i:5"},
                        Case{"s:3abc", "i:1", "i:4"}, Case{"s:abc", "s:-2", "i:-2"}, Case{"d:.5", "s:.25", "d:.75"},
                        Case{"I:9223372036854775806", "", "I:9223372036854775807"}}) {
    SCOPED_TRACE(std::string(c.start) + " + " + c.increment);
    // Removes the result of the round before, so that a case with an empty start really begins
    // without a node.
    kvr_local_kill(ref("n(1)"));
    if (*c.start) set("n(1)", c.start);
    const Value* sum = kvr_local_increment(ref("n(1)"), *c.increment ? make(c.increment) : nullptr);
    EXPECT_EQ(show(sum), c.result);
    EXPECT_EQ(get("n(1)"), c.result);
  }
}

TEST_F(LocalValues, TheForStepStoresIntoTheNodeItFound) {
  uint8_t site[2] = {};
  KeyTreeNode* node = nullptr;
  // For an absent variable both the result and the node stay null; the lookup does not create it.
  EXPECT_EQ(kvr_local_find_at(site, str("i"), &node), nullptr);
  EXPECT_EQ(node, nullptr);
  set("i", "i:1");
  set("i(1)", "i:7");
  const Value* now = kvr_local_find_at(site, str("i"), &node);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(show(now), "i:1");
  // Stores straight through the node pointer, without naming the variable again, and the new value
  // may differ in type and size from the old one.
  kvr_local_store_value(node, make("s:a string now"));
  EXPECT_EQ(get("i"), "s:a string now");
  // The value handed back is the node's own: storing it back changes nothing.
  kvr_local_store_value(node, kvr_local_find_at(site, str("i"), &node));
  EXPECT_EQ(get("i"), "s:a string now");
  // Storing through the node touches only its own value; the descendants stay.
  EXPECT_EQ(get("i(1)"), "i:7");
  EXPECT_TRUE(area_sound());
}

// A value block is reused when the new value has the same header or fits within four
// bytes; otherwise it is replaced, and the area accounts for each.
TEST_F(LocalValues, ValueBlocksAreReusedWhenTheyFit) {
  // The cases depend on their order, since each one is measured against the block left by the one
  // before. wxyz needs only 6 bytes and keeps the block through its equal header; abcdefghij needs
  // 12 and just fits.
  struct Case {
    const char* value;
    bool same_block;
  };
  uint8_t site[2] = {};
  KeyTreeNode* node = nullptr;
  set("b", "s:abcd");  // 6 bytes in a block of 12
  const Value* block = kvr_local_find_at(site, str("b"), &node);
  const uint32_t with_one_block = in_use();
  // A block of 12 bytes keeps values of 8 to 12 bytes and any value of the same header;
  // 6 bytes take a block of their own, and so do 13 (16), which then keeps 14.
  for (const Case& c : {Case{"s:wxyz", true}, Case{"s:abcdefghij", true}, Case{"s:abcdefgh", true},
                        Case{"d:1.5", true}, Case{"i:5", false}, Case{"s:abcdefghijk", false},
                        Case{"s:abcdefghijkl", true}, Case{"s:a", false}}) {
    SCOPED_TRACE(c.value);
    set("b", c.value);
    const Value* now = kvr_local_find_at(site, str("b"), &node);
    // Only addresses are compared. After a replacement the old block no longer belongs to the
    // node, so block must not be read here.
    EXPECT_EQ(now == block, c.same_block);
    EXPECT_EQ(show(now), show(make(c.value)));
    block = now;
  }
  // The last value, a single character, takes up as much of the area as the first one did, so
  // equal totals show that each replaced block was given back.
  EXPECT_EQ(in_use(), with_one_block);
  EXPECT_TRUE(area_sound());
}

// The first local operation of a process opens the area, whichever it is (each test
// runs in a process of its own).
struct FirstOperation {
  // Also becomes the end of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  void (*run)();
  const char* listing;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside the type.
// Without it a failing test would print the raw bytes of the struct.
void PrintTo(const FirstOperation& operation, std::ostream* out) { *out << operation.name; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class LocalFirstOperation : public LocalTest, public testing::WithParamInterface<FirstOperation> {};

TEST_P(LocalFirstOperation, FindsTheAreaReady) {
  // Has to come before any other use of local variables, or that use would open the area instead.
  // For the case with an empty function, the listing below is the first operation.
  GetParam().run();
  EXPECT_EQ(listing(), GetParam().listing);
  EXPECT_TRUE(area_sound());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, LocalFirstOperation,
    testing::Values(FirstOperation{"KillAll", [] { kvr_local_kill_all(); }, ""},
                    FirstOperation{"NameOrder", [] { EXPECT_EQ(LocalTest::names(), ""); }, ""},
                    FirstOperation{"Listing", [] {}, ""},
                    FirstOperation{"New",
                                   [] {
                                     // NEW at level 0 before anything exists: the SET after it
                                     // must still make an ordinary variable that the listing
                                     // shows.
                                     kvr_local_new(LocalTest::ref("A"), -1, true);
                                     LocalTest::set("A", "i:1");
                                   },
                                   "A=1\n"},
                    FirstOperation{"NewAll", [] { kvr_local_new_all(); }, ""},
                    FirstOperation{"NewExcept", [] { kvr_local_new_except(LocalTest::name_list({"A"}).list()); }, ""},
                    FirstOperation{"Znew", [] { kvr_local_znew(LocalTest::ref("A")); }, ""},
                    FirstOperation{"BindValue", [] { kvr_local_bind_value(LocalTest::str("P"), make("i:2")); },
                                   "P=2\n"}),
    [](const testing::TestParamInfo<FirstOperation>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovra::test
