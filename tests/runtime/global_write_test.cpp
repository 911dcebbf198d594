// Changing globals through M lines: SET, $INCREMENT and the KILL forms, the journal
// records and counters they leave, read-only databases refused before anything is
// written, and a creating SET that fails leaving no global behind.
#include <string>
#include <vector>

#include "engine/runtime/vars/kvr_global.h"
#include "engine/storage/shared/db_name_context.h"
#include "tests/runtime/global_fixture.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::GlobalTest;
using test::LineCase;

// The names and node counts of the globals of database 0, and its blocks in use.
std::string layout() {
  const CheckReport report = db_check(0);
  EXPECT_TRUE(report.sound()) << report.text();
  std::string text = std::to_string(report.in_use) + ":";
  for (const CheckGlobal& g : report.globals) text += " " + g.name + "=" + std::to_string(g.nodes);
  return text;
}

TEST_F(GlobalTest, SetIncrementAndKillChangeTheTree) {
  const LineCase cases[] = {
      {"S ^X(1)=5,^X(1,2)=\"six\",^X(2)=7 W ^X(1),^X(1,2),^X(2)", "5six7"},
      {"S ^X(1)=50 W ^X(1),$D(^X(1))", "5011"},
      {"S (^X(3),^X(4))=\"v\" W ^X(3),^X(4)", "vv"},
      {"W $I(^X(5)),$I(^X(5)),$I(^X(5),10),\"|\",^X(5)", "1212|12"},
      {"W $I(^X(1),-0.5),\"|\",$I(^X(1,2),1)", "49.5|1"},
      {"K ^X(1,2) W $D(^X(1)),\"|\",$Q(^X(1))", "1|^X(2)"},
      {"S ^X(2,1)=1 KVALUE ^X(2) W $D(^X(2)),$D(^X(2,1))", "101"},
      {"S ^X(6)=6,^X(6,1)=1 KSUBSCRIPTS ^X(6) W $D(^X(6)),^X(6)", "16"},
      {"K ^X(3) W $D(^X(3)),$O(^X(3))", "04"},
      {"K ^X W $D(^X),$Q(^X),\"|\",$O(^X(\"\"))", "0|"},
  };
  expect_screens(cases);
  EXPECT_EQ(layout().find('X'), std::string::npos) << "the emptied global left the directory: " << layout();
}

// Long and many values: the tree splits and long values through the layer.
TEST_F(GlobalTest, ManyAndLongValuesRoundTrip) {
  EXPECT_EQ(screen("F I=1:1:3000 S ^M(I,\"k\")=I*3"), "");
  EXPECT_EQ(screen("S V=\"\" F I=1:1:3000 S V=V_\"0123456789\""), "");
  EXPECT_EQ(screen("S ^M(7)=V_\"end\" W ^M(7)=(V_\"end\"),^M(7)=V,$D(^M(7))"), "1011");
  EXPECT_EQ(screen("S N=0,S=\"\" F  S S=$O(^M(S)) Q:S=\"\"  S N=N+1"), "");
  EXPECT_EQ(screen("W N,\"|\",^M(2999,\"k\"),\"|\",$O(^M(\"\"),-1)"), "3000|8997|3000");
  EXPECT_EQ(layout().substr(layout().find(':')), ": M=3001");
}

// Keys that land right after the one set before amid older ones ("key10" to "key19"
// between "key1" and "key2", and so on), as a loop over "key"_i sets them: the splits
// they make keep every node, in order, with its value.
TEST_F(GlobalTest, KeysSetRightAfterTheLastOneAmidOlderOnesReadBackInOrder) {
  EXPECT_EQ(screen("F i=1:1:5000 S ^S(\"key\"_i,\"x\")=\"   \"_i"), "");
  EXPECT_EQ(screen("S n=0,ok=1,k=\"\",p=\"\" F  S k=$O(^S(k)) Q:k=\"\"  S n=n+1,ok=ok&(k]]p)&(^S(k,\"x\")=(\"   \"_$E(k,4,9))),p=k"),
            "");
  EXPECT_EQ(screen("W n,\"|\",ok,\"|\",$O(^S(\"key4999\")),\"|\",^S(\"key1000\",\"x\")"), "5000|1|key5|   1000");
  EXPECT_EQ(layout().substr(layout().find(':')), ": S=5000");
}

// A read-only database refuses every change before anything is written, also for a
// global that does not exist yet; reads go on.
TEST_F(GlobalTest, ReadOnlyDatabaseRefusesChangesBeforeWriting) {
  screen("S ^X(1)=1");
  const std::string before = layout();
  const uint32_t journal = journal_end();
  database("USER").readonly = 1;
  const LineCase cases[] = {
      {"S ^X(1)=2", "DBREADONLY ,ZDBREADONLY, kvr_global*209"},
      {"S ^NEW(1)=2", "DBREADONLY ,ZDBREADONLY, kvr_global*209"},
      {"W $I(^X(1))", "DBREADONLY ,ZDBREADONLY, kvr_global*807"},
      {"W $I(^NEW(1))", "DBREADONLY ,ZDBREADONLY, kvr_global*807"},
      {"S $BIT(^X(1),2)=1", "DBREADONLY ,ZDBREADONLY, kvr_global*908"},
      {"S $BIT(^NEW(1),2)=1", "DBREADONLY ,ZDBREADONLY, kvr_global*908"},
  };
  expect_failures(cases);
  EXPECT_EQ(cache_owner(), 0);
  EXPECT_EQ(screen("W ^X(1),$D(^NEW)"), "10");
  database("USER").readonly = 0;
  EXPECT_EQ(layout(), before);
  EXPECT_EQ(journal_kinds(journal), std::vector<uint32_t>{});
}

// A SET journals the value it made new or replaced when the database journals and the
// process's switch is on; $INCREMENT journals always.
TEST_F(GlobalTest, JournalRecordsOfChanges) {
  uint32_t from = journal_end();
  // A replacement is a delta record when that is the smaller one.
  screen("S V=\"\" F I=1:1:20 S V=V_\"0123456789\"");
  screen("S ^J(1)=V,^J(1)=V_\"x\",^J(2)=1,^J(2)=2 W $I(^J(3))");
  EXPECT_EQ(journal_kinds(from),
            (std::vector<uint32_t>{jrn_set_new, jrn_set_delta, jrn_set_new, jrn_set_full, jrn_increment}));

  from = journal_end();
  screen("K ^J(1) S ^J(9)=1 W $D(^J(9))");
  EXPECT_EQ(journal_kinds(from), (std::vector<uint32_t>{jrn_kill_node, jrn_set_new}));

  database("USER").journal = 0;
  from = journal_end();
  screen("S ^J(4)=1,^J(4)=2 W $I(^J(3),5) K ^J(4)");
  EXPECT_EQ(journal_kinds(from), std::vector<uint32_t>{jrn_increment}) << "the database does not journal";

  database("USER").journal = 1;
  rt_name_utils_context().journal_on = 0;
  from = journal_end();
  screen("S ^J(5)=1 W $I(^J(3))");
  rt_name_utils_context().journal_on = 1;
  EXPECT_EQ(journal_kinds(from), std::vector<uint32_t>{jrn_increment}) << "the process's switch is off";
  EXPECT_EQ(screen("W ^J(3),$D(^J(4)),^J(5)"), "701") << "every change was made";

  // SET $BIT journals a bit alone when only that bit of a plain bit string changes, and
  // what a SET of the new value would otherwise, so that the undo gives back every old
  // value exactly.
  from = journal_end();
  screen("S $BIT(^J(6),3)=1,$BIT(^J(6),2)=1,$BIT(^J(6),20)=1,$BIT(^J(7),2000)=1,$BIT(^J(7),9)=1");
  EXPECT_EQ(journal_kinds(from),
            (std::vector<uint32_t>{jrn_set_new, jrn_set_bit, jrn_set_full, jrn_set_new, jrn_set_full}));
  database("USER").journal = 0;
  from = journal_end();
  screen("S $BIT(^J(6),1)=1");
  database("USER").journal = 1;
  EXPECT_EQ(journal_kinds(from), std::vector<uint32_t>{}) << "the database does not journal";
  EXPECT_EQ(screen("W $BITCOUNT(^J(6),1),$BITCOUNT(^J(7),1)"), "42");
}

// Reads and walks count as globals read and SETs as globals written; the B-tree counts
// $DATA as a read and $INCREMENT as both, so that no access is counted twice.
TEST_F(GlobalTest, StatisticsCountReadsAndWrites) {
  screen("S ^C(1)=1");
  const struct {
    const char* line;
    int32_t read;
    int32_t written;
  } cases[] = {
      {"W ^C(1)", 1, 0},         {"W $G(^C(2))", 1, 0},     {"W $O(^C(1)),$Q(^C(1))", 2, 0},
      {"W $D(^C(1))", 1, 0},     {"S ^C(2)=1,^C(3)=1", 0, 2}, {"W $I(^C(1))", 1, 1},
      {"W $G(^NONE(1))", 1, 0},  {"S $BIT(^C(4),9)=1", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const int32_t read = counter(stat_globals_read);
    const int32_t written = counter(stat_globals_written);
    screen(c.line);
    EXPECT_EQ(counter(stat_globals_read) - read, c.read);
    EXPECT_EQ(counter(stat_globals_written) - written, c.written);
  }
}

// A SET that creates its global and then fails must leave the database as it was: no
// empty global in the directory, its root block free again; so must a SET $BIT of a value
// that is no bit string.
TEST_F(GlobalTest, FailedCreatingSetLeavesNoGlobal) {
  screen("S ^X(1)=1");
  const std::string before = layout();
  const uint32_t journal = journal_end();
  {
    const StringStackMark mark;
    RefRecord& ref = *rt_var_ref(rt_var_push_ref());
    ref.ref_kind = rk_global;
    ref.name = rt_var_push_cstr("NEW");
    ref.subscripts[ref.count++] = rt_var_push_int(1);
    // A value the B-tree cannot store: a reference.
    const Value* refused = rt_var_push_ref();
    EXPECT_EQ(test::raised([&] { kvr_global_set(ref, refused); }).substr(0, 8), "DATABASE");
    RefRecord& existing = *rt_var_ref(rt_var_push_copy(rt_var_at(&ref)));
    existing.name = rt_var_push_cstr("X");
    existing.nspace = nullptr;
    EXPECT_EQ(test::raised([&] { kvr_global_set(existing, refused); }).substr(0, 8), "DATABASE");
  }
  {
    const StringStackMark mark;
    RefRecord& ref = *rt_var_ref(rt_var_push_ref());
    ref.ref_kind = rk_global;
    ref.name = rt_var_push_cstr("X");
    ref.subscripts[ref.count++] = rt_var_push_int(1);
    EXPECT_EQ(test::raised([&] { kvr_global_access(vo_set_bit, ref, rt_var_push_int(3), rt_var_push_int(1)); }),
              "INVALID BIT STRING ,ZINVALID BIT STRING, rt_func_bit*101");
  }
  EXPECT_EQ(cache_owner(), 0);
  EXPECT_EQ(layout(), before);
  EXPECT_EQ(journal_kinds(journal), std::vector<uint32_t>{});
  EXPECT_EQ(screen("W $D(^NEW),^X(1) S ^NEW(1)=2 W ^NEW(1)"), "012");
}

int64_t free_blocks() {
  const CheckReport report = db_check(0);
  return int64_t(report.blocks) - int64_t(report.in_use);
}

// A USER database that cannot grow past its first MB.
struct SmallDatabaseTest : GlobalTest {
  test::StorageOptions storage_options() const override {
    test::StorageOptions options = GlobalTest::storage_options();
    options.databases[0].limits_mb = {1};
    return options;
  }
};

// At the size limit, a SET whose new global takes the last block and whose value then
// finds no room fails with DBLIMIT and gives the block back.
TEST_F(SmallDatabaseTest, CreatingSetAtTheSizeLimitGivesItsRootBack) {
  screen("S V=\"\" F I=1:1:3000 S V=V_\"0123456789\"");
  std::string outcome = "no error";
  for (int i = 1; i <= 200 && outcome == "no error"; ++i)
    outcome = failure("S ^F(" + std::to_string(i) + ")=V");
  ASSERT_EQ(outcome.substr(0, 7), "DBLIMIT") << "the database never filled";
  screen("K ^F(1)");
  for (int i = 0; free_blocks() > 1 && i < 10; ++i) screen("S ^R" + std::to_string(i) + "=1");
  ASSERT_EQ(free_blocks(), 1);
  const std::string before = layout();
  EXPECT_EQ(failure("S ^NEW(1)=V").substr(0, 7), "DBLIMIT");
  EXPECT_EQ(cache_owner(), 0);
  EXPECT_EQ(layout(), before) << "no empty global and no lost block";
  EXPECT_EQ(screen("S ^NEW(1)=1 W ^NEW(1),$D(^NEW)"), "110") << "the last block serves the next SET";
}

}  // namespace
}  // namespace kovra
