// $VIEW as M lines reach it: the area words, the argument checks of the dispatcher, of
// the DB area and of the ROU area, the ROU items, and the areas still to come.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/functions/rt_func_view.h"
#include "engine/functions/rt_func_view_areas.h"
#include "engine/functions/rt_func_view_db.h"
#include "engine/runtime/interp/kvr_routine_cache_store.h"
#include "engine/runtime/interp/kvr_routine_loader.h"
#include "platform/file_io.h"
#include "tests/runtime/global_fixture.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

using ViewTest = test::CachedRoutinesTest;

TEST(ViewNames, KeywordsMatchWholeAndInAnyCase) {
  const struct {
    const char* word;
    const char* keyword;
    bool match;
  } cases[] = {
      {"LOG", "LOG", true}, {"log", "LOG", true}, {"Log", "LOG", true}, {"LOGS", "LOG", false},
      {"LO", "LOG", false}, {"", "LOG", false},   {"L0G", "LOG", false}, {"rou", "ROU", true},
  };
  for (const auto& c : cases) EXPECT_EQ(rt_func_view_name_is(c.word, c.keyword), c.match) << c.word;
}

// PROC 14's priorities as nice values and back: each priority reads back as itself, the
// bands between them as the table says, anything else set as the normal priority.
TEST(ViewPriority, PrioritiesAndNiceValues) {
  const struct {
    int priority, nice;
  } set[] = {{-2, 19}, {-1, 10}, {0, 0}, {1, -5}, {2, -10}, {3, -15}, {7, 0}, {-3, 0}, {4, 0}};
  for (const auto& c : set) EXPECT_EQ(rt_func_view_priority_to_nice(c.priority), c.nice) << c.priority;
  const struct {
    int nice, priority;
  } read[] = {{19, -2}, {15, -2}, {14, -1}, {5, -1}, {4, 0}, {-2, 0},  {-3, 1},
              {-7, 1},  {-8, 2},  {-12, 2}, {-13, 3}, {-20, 3}};
  for (const auto& c : read) EXPECT_EQ(rt_func_view_priority_from_nice(c.nice), c.priority) << c.nice;
}

TEST_F(ViewTest, RouCompilesAndChecksSyntax) {
  screen("S ^ROUTINE(\"R\",1)=\"R W \"\"ran\"\" Q\"");
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"W $V(\"ROU\",\"c\",\"R\")", "0"},
      {"W $V(\"rou\",\"compile\",\"R\")", "0"},  // only the item's first character counts
      {"D ^R", "ran"},
      {"W $V(\"Rou\",\"c\",\"NONE\")", " ERROR: +0^NONE \n<NOROUTINE>\n1"},
      {"W \"[\",$V(\"ROU\",\"s\",\"W 1\"),\"]\"", "[]"},
      {"W \"[\",$V(\"ROU\",\"s\",\"\"),\"]\"", "[]"},
      {"W $V(\"ROU\",\"s\",\"W 1,\")", "<SYNTAX> :WRITE: *W 1,"},
      {"W $V(\"ROU\",\"syntax\",\" W 1\")", "<SYNTAX> :COMMAND: * W 1"},
      {"S T=\"W 2\" W \"[\",$V(\"ROU\",\"s\",T),\"]\"", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.shown) << c.line;
}

// The syntax check leaves the error state of the process as it was.
TEST_F(ViewTest, SyntaxCheckLeavesTheErrorStateAlone) {
  screen("S $ET=\"S $EC=\"\"\"\"\" W X");
  const ErrorState before = rt_error_state();
  ASSERT_EQ(before.zerror, "<UNDEFINED> *X");
  EXPECT_EQ(screen("W $V(\"ROU\",\"s\",\"W 1,\"),\"|\",$ZE,\"|\",$EC"), "<SYNTAX> :WRITE: *W 1,|<UNDEFINED> *X|");
  EXPECT_EQ(rt_error_state().count, before.count);
  EXPECT_EQ(rt_error_state().place, before.place);
  EXPECT_TRUE(rt_error_state().ecode_recording);
  EXPECT_TRUE(rt_error_state().place_recording);
}

// Every argument error is FUNCTION at rt_func_view; an undefined argument is the
// variable's own error.
TEST_F(ViewTest, ArgumentErrors) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"W $V(\"ROUS\",\"c\",\"R\")", "FUNCTION ,ZFUNCTION, rt_func_view*110"},
      {"W $V(1,\"c\",\"R\")", "FUNCTION ,ZFUNCTION, rt_func_view*110"},
      {"W $V(\"\")", "FUNCTION ,ZFUNCTION, rt_func_view*110"},
      {"W $V(\"ROU\")", "FUNCTION ,ZFUNCTION, rt_func_view*120"},
      {"W $V(\"LOG\")", "FUNCTION ,ZFUNCTION, rt_func_view*120"},
      {"W $V(\"ROU\",\"\",\"R\")", "FUNCTION ,ZFUNCTION, rt_func_view*310"},
      {"W $V(\"ROU\",\"S\",\"W 1\")", "FUNCTION ,ZFUNCTION, rt_func_view*310"},
      {"W $V(\"ROU\",\"C\",\"R\")", "FUNCTION ,ZFUNCTION, rt_func_view*310"},
      {"W $V(\"ROU\",\"x\",\"R\")", "FUNCTION ,ZFUNCTION, rt_func_view*310"},
      {"W $V(\"ROU\",\"c\")", "FUNCTION ,ZFUNCTION, rt_func_view*320"},
      {"W $V(\"ROU\",\"s\",\"W 1\",2)", "FUNCTION ,ZFUNCTION, rt_func_view*320"},
      {"W $V(\"ROU\",\"c\",\"A B\")", "NAME ,ZNAME, rt_compile*220"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.line), c.error) << c.line;
  EXPECT_EQ(failure_in("W $V(\"ROU\",\"c\",X)"), "UNDEFINED ,M6, kvr_local");
}

// The DB area's argument checks: counts, items, databases by their whole name, blocks
// below the database's size, paths of 1 to 259 bytes, MB counts; FUNCTION at the area's
// own place, before anything is done.
TEST_F(ViewTest, DbArgumentErrorsAreFunctionAtTheArea) {
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  const auto path = [&](const std::string& name) { return quoted(test::test_installation().home + name); };
  const std::string long_path = quoted(std::string(260, 'p'));
  const std::string cases[] = {
      "W $V(\"DB\",5,\"USER\",-1)",
      "W $V(\"DB\",5,\"USER\")",
      "W $V(\"DB\",99)",
      "W $V(\"DB\",0)",
      "W $V(\"DB\")",
      "W $V(\"DB\",1)",
      "W $V(\"DB\",5,\"NOSUCH\",0)",
      "W $V(\"DB\",5,\"US\",0)",     // a name is matched whole
      "W $V(\"DB\",5,\"USER\",128)",  // the database's size: 1 MB of 128 blocks
      "W $V(\"DB\",20,\"USER\",128)",
      "W $V(\"DB\",13,\"USER\",128)",
      "W $V(\"DB\",7,\"USER\",128)",
      "W $V(\"DB\",6,\"USER\",128,\"x\")",
      "W $V(\"DB\",4,\"\")",
      "W $V(\"DB\",4," + long_path + ")",
      "W $V(\"DB\",1," + path("new.dat") + ",0)",
      "W $V(\"DB\",1," + path("new.dat") + ",131073)",
      "W $V(\"DB\",3," + path("new.dat") + ",0)",
      "W $V(\"DB\",2,\"USER\",0)",
      "W $V(\"DB\",11,\"USER\",0,0)",
      "W $V(\"DB\",11,\"NOSUCH\",0,0)",
      "W $V(\"DB\",12,\"USER\",9)",
      "W $V(\"DB\",14,1)",
      "W $V(\"DB\",22)",
      "W $V(\"DB\",24,\"USER\",1,2)",
      "W $V(\"DB\",16,\"F\")",
      "W $V(\"DB\",16,\"F\"," + path("b.bak") + ",\"USER\",1)",
      "W $V(\"DB\",17)",
      "W $V(\"DB\",18," + path("b.bak") + ",1)",
      "W $V(\"DB\",19,\"F\")",
      "W $V(\"DB\",19,\"F\"," + path("b.bak") + ",1)",
      "W $V(\"DB\",25," + path("a.gbo") + ")",
      "W $V(\"DB\",26," + path("a.gbo") + ",\"USER\",\"A(1)\")",
      "W $V(\"DB\",28," + path("a.gbo") + ",\"USER\")",
  };
  for (const std::string& line : cases) EXPECT_EQ(failure_in(line), "FUNCTION ,ZFUNCTION, rt_func_view_db") << line;
  EXPECT_FALSE(platform_file_exists(test::test_installation().home + "new.dat"));
  EXPECT_EQ(screen("W \"[\",$V(\"DB\",7,\"USER\",0),$V(\"db\",14),\"]\""), "[]");
}

// The FILE area checks the item and its argument count before it does anything.
TEST_F(ViewTest, FileArgumentCountsAreCheckedPerItem) {
  const std::string path = "\"" + test::test_installation().home + "made\"";
  const std::string cases[] = {
      "W $V(\"FILE\",0,1)",      "W $V(\"FILE\",23,1)",   "W $V(\"FILE\",\"x\",1)",
      "W $V(\"FILE\",1)",        "W $V(\"FILE\",1,1,2)",  "W $V(\"FILE\",8,1)",
      "W $V(\"FILE\",9,1)",      "W $V(\"FILE\",9,1,2,3,4)", "W $V(\"FILE\",12,1)",
      "W $V(\"FILE\",16," + path + ",1)", "W $V(\"FILE\",19,1)", "W $V(\"FILE\",20,\"true\",\"\")",
      "W $V(\"FILE\",21,\"true\",\"\",\"\",1)",
  };
  for (const std::string& line : cases) EXPECT_EQ(failure_in(line), "FUNCTION ,ZFUNCTION, rt_func_view_file") << line;
  EXPECT_FALSE(std::filesystem::exists(test::test_installation().home + "made"));
  EXPECT_EQ(failure("W $V(\"FILE\")"), "FUNCTION ,ZFUNCTION, rt_func_view*120");
  EXPECT_EQ(screen("W $V(\"FILE\",12),$V(\"File\",1," + path + ")"), "0");
}

}  // namespace
}  // namespace kovra
