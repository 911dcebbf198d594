// Local variables: $ORDER over subscripts and over the names each level sees, and
// $QUERY, in both directions.
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/runtime/vars/kvr_local.h"
#include "tests/runtime/local_fixture.h"

namespace kovra::test {
namespace {

using LocalOrder = LocalTest;

// w=1, x(1), x(1,5), x(2), x(2,"a"), x(3), x("b"), y(1): the neighbours on both sides
// belong to other variables.
void array() {
  // x gets no value of its own here, while x(1) and x(2) each hold a value and a child, so a step
  // from one sibling to the next has a descendant to pass over.
  for (const char* r : {"w", "x(1)", "x(1,5)", "x(2)", "x(2,\"a\")", "x(3)", "x(\"b\")", "y(1)"}) LocalTest::set(r, "i:1");
}

TEST_F(LocalOrder, OrderStepsOverDescendantsToTheNextSibling) {
  array();
  struct Case {
    const char* from;
    int direction;
    const char* next;
  };
  // The last subscript is the starting point and need not exist: from the absent x(1.5) the
  // neighbours are 2 and 1. An empty one starts before the first sibling going forwards and after
  // the last going backwards, so x("") gives 1 or "b". The empty string as a result means no
  // sibling is left, which is also the answer below an absent node such as x(9).
  const Case cases[] = {
      {"x(\"\")", 1, "i:1"},   {"x(1)", 1, "i:2"},      {"x(1.5)", 1, "i:2"},   {"x(2)", 1, "i:3"},
      {"x(3)", 1, "s:b"},      {"x(\"b\")", 1, "s:"},   {"x(\"a\")", 1, "s:b"}, {"x(1,\"\")", 1, "i:5"},
      {"x(1,5)", 1, "s:"},     {"x(2,\"\")", 1, "s:a"}, {"x(9,\"\")", 1, "s:"}, {"y(\"\")", 1, "i:1"},
      {"z(\"\")", 1, "s:"},    {"x(\"\")", -1, "s:b"},  {"x(\"b\")", -1, "i:3"}, {"x(2)", -1, "i:1"},
      {"x(1.5)", -1, "i:1"},   {"x(1)", -1, "s:"},      {"x(-5)", -1, "s:"},    {"x(1,\"\")", -1, "i:5"},
      {"x(1,5)", -1, "s:"},    {"x(1,6)", -1, "i:5"},   {"x(2,\"\")", -1, "s:a"}, {"x(3,\"\")", -1, "s:"},
      {"w(\"\")", -1, "s:"},   {"y(\"\")", -1, "i:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.direction));
    EXPECT_EQ(order(c.from, c.direction), c.next);
  }
  // No direction is forwards; a direction is taken as an integer.
  EXPECT_EQ(show(kvr_local_order(ref("x(1)"), nullptr)), "i:2");
  EXPECT_EQ(show(kvr_local_order(ref("x(2)"), make("s:-1"))), "i:1");
}

TEST_F(LocalOrder, QueryWalksEveryNodeOfTheVariable) {
  // The two SETs that follow give x a value, which makes x itself a stop on the walk, and add a
  // subscript whose doubled quote stands for one quote character. That key, a"b, sorts after a.
  array();
  set("x", "i:0");
  set("x(2,\"a\"\"b\")", "i:1");
  struct Case {
    const char* from;
    int direction;
    const char* next;
  };
  // Backwards is the exact reverse of the forward walk: before x(2) comes x(1,5), the last
  // descendant of x(1), not x(1) itself. The walk ends with an empty text at the variable's edge,
  // so x("b") does not run on into y(1). The result is a full reference with its quotes doubled
  // again.
  const Case cases[] = {
      {"x", 1, "x(1)"},
      {"x(1)", 1, "x(1,5)"},
      {"x(1,5)", 1, "x(2)"},
      {"x(2)", 1, "x(2,\"a\")"},
      {"x(2,\"a\")", 1, "x(2,\"a\"\"b\")"},
      {"x(\"b\")", 1, ""},
      {"x(1,\"\")", 1, "x(1,5)"},
      {"x(\"\")", 1, "x(1)"},
      {"x", -1, ""},
      {"x(1)", -1, "x"},
      {"x(2)", -1, "x(1,5)"},
      {"x(\"\")", -1, "x(\"b\")"},
      {"x(2,\"\")", -1, "x(2,\"a\"\"b\")"},
      {"x(1,\"\")", -1, "x(1,5)"},
      {"y", -1, ""},
      {"y", 1, "y(1)"},
      {"y(1)", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.direction));
    EXPECT_EQ(query(c.from, c.direction), c.next);
  }
}

TEST_F(LocalOrder, ADirectionOtherThanOneOrMinusOneIsAFunctionError) {
  array();
  // The string abc counts as 0, and 3.5 is out of range however it is cut to an integer.
  for (const char* direction : {"i:0", "i:2", "i:-2", "s:abc", "d:3.5"}) {
    SCOPED_TRACE(direction);
    EXPECT_EQ(raised([&] { kvr_local_order(ref("x(1)"), make(direction)); }), "FUNCTION ,ZFUNCTION, kvr_local*676");
    // Without a subscript this is the order of names, which checks its direction just as the
    // subscript form does.
    EXPECT_EQ(raised([&] { kvr_local_order(ref("x"), make(direction)); }), "FUNCTION ,ZFUNCTION, kvr_local*676");
    EXPECT_EQ(raised([&] { kvr_local_query(ref("x(1)"), make(direction)); }), "FUNCTION ,ZFUNCTION, kvr_local*1014");
  }
  // Only the last subscript may be empty.
  EXPECT_EQ(raised([] { order("x(\"\",1)"); }), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*109");
  EXPECT_EQ(raised([] { query("x(\"\",1)"); }), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*109");
}

std::string reversed(const std::string& words) {
  std::istringstream in(words);
  std::vector<std::string> all{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  std::string text;
  // Extraction yields no empty words, so text is empty only before the first one and no leading
  // blank appears. "% A B" becomes "B A %", and an empty input stays empty.
  for (auto it = all.rbegin(); it != all.rend(); ++it) text += (text.empty() ? "" : " ") + *it;
  return text;
}

// Each case starts from level 0 holding %=1, A=1, B(1)=1, C=1 and builds levels on it.
TEST_F(LocalOrder, NameOrderShowsWhatTheCurrentLevelSees) {
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so the cases can call nothing
    // of the fixture but its static members.
    void (*levels)();
    const char* names;
  };
  const Case cases[] = {
      {"level 0", [] {}, "% A B C"},
      {"a level above adds nothing of its own",
       [] {
         push(fk_do);
         set("D", "i:1");
       },
       "% A B C D"},
      {"NEW hides until SET",
       [] {
         push(fk_do);
         // A is hidden and gets no node at this level, so it drops out. C is hidden too but comes
         // back with C(2): a name shows as soon as it has any node, even without a value of its
         // own.
         kvr_local_new(ref("A"), -1, false);
         kvr_local_new(ref("C"), -1, false);
         set("C(2)", "i:1");
       },
       "% B C"},
      {"argumentless NEW hides every lower level",
       [] {
         push(fk_do);
         set("E", "i:1");
         // E was set while level 1 owned nothing, so it went to level 0 and is hidden with the
         // rest. Level 3 adds nothing and still sees only X, because looking further down stops at
         // level 2.
         push(fk_do);
         kvr_local_new_all();
         set("X", "i:1");
         push(fk_do);
       },
       "X"},
      {"exclusive NEW keeps the listed names",
       [] {
         push(fk_do);
         const Names keep = name_list({"A", "C"});
         kvr_local_new_except(keep.list());
         set("F", "i:1");
       },
       "A C F"},
      {"a link shows while its variable has nodes",
       [] {
         push(fk_do);
         // B(1) exists, so P shows next to B. Z has no nodes, so neither Z nor its link Q is
         // listed.
         kvr_local_bind_by_ref(str("B"), str("P"));
         kvr_local_bind_by_ref(str("Z"), str("Q"));
       },
       "% A B C P"},
      {"links and NEW over several levels",
       [] {
         push(fk_do);
         kvr_local_new(ref("A"), -1, false);
         set("A", "i:2");
         push(fk_do);
         // The link goes to the A that level 1 owns. Level 3 then keeps %A and C, so %A still
         // shows through the link although A itself is hidden.
         kvr_local_bind_by_ref(str("A"), str("%A"));
         kvr_local_new(ref("B"), -1, false);
         push(fk_do);
         const Names keep = name_list({"%A", "C"});
         kvr_local_new_except(keep.list());
       },
       "%A C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* r : {"%", "A", "B(1)", "C"}) set(r, "i:1");
    c.levels();
    EXPECT_EQ(names(), c.names);
    EXPECT_EQ(names(-1), reversed(c.names));
    // The levels have to go first: a KILL at a higher level acts only on what that level sees and
    // would leave hidden variables behind for the next case.
    pop_all();
    kvr_local_kill_all();
    EXPECT_EQ(names(), "");
  }
}

TEST_F(LocalOrder, WalksThroughALinkNameTheFormal) {
  set("A(1)", "i:1");
  set("A(2,3)", "i:1");
  push(fk_do);
  kvr_local_bind_by_ref(str("A"), str("F"));
  EXPECT_EQ(order("F(\"\")"), "i:1");
  EXPECT_EQ(order("F(1)"), "i:2");
  EXPECT_EQ(order("F(\"\")", -1), "i:2");
  EXPECT_EQ(query("F"), "F(1)");
  // A(2) has a descendant but no value, so $ORDER stops at 2 while $QUERY passes over it to
  // F(2,3). The references come back under the formal's name, not the caller's.
  EXPECT_EQ(query("F(1)"), "F(2,3)");
  EXPECT_EQ(query("F(\"\")", -1), "F(2,3)");
  EXPECT_EQ(data("F"), 10);
}

}  // namespace
}  // namespace kovra::test
