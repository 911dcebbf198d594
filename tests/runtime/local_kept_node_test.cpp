// The nodes of unsubscripted locals kept by name between look-ups: each line first uses a
// name, so that its node is kept, then changes what the name stands for (a removal, a
// level entered or left, NEW in its forms, ZNEW, a by-reference link) and uses the name
// again, which must find the variable as a fresh search would.
#include <atomic>
#include <string>

#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_stat.h"
#include "tests/runtime/control_fixture.h"

namespace kovra {
namespace {

using KeptNodeTest = test::ControlTest;

TEST_F(KeptNodeTest, ReadsAndSetsFollowEveryChangeOfTheName) {
  const struct {
    const char* line;
    const char* screen;
  } cases[] = {
      // Removals.
      {"K  S a=1 W a K a W $D(a) S a=2 W a", "102"},
      {"K  S a=1,b=2 W a,b K  W $D(a),$D(b) S b=3 W b", "12003"},
      {"K  S a=1,a(1)=2 W a KV a W $D(a),a(1)", "1102"},
      {"K  S a=1,b=2 W a K (b) W $D(a),b", "102"},
      {"K  S a=1,b=2 W a KV (b) W $D(a),b", "102"},
      // Names that share their first eight characters, or a length, are kept apart.
      {"K  S abcdefgh1=1,abcdefgh2=2 W abcdefgh1,abcdefgh2 S abcdefgh1=3 W abcdefgh2,abcdefgh1", "1223"},
      {"K  S ab=1,ba=2,b=3 W ab,ba,b S ba=4 W b,ab,ba", "123314"},
      // Values of other kinds and sizes replace the one in the node.
      {"K  S a=1 W a S a=\"a longer text\" W a S a=2.5 W a S a=-7 W a+1", "1a longer text2.5-6"},
      // Levels: NEW, argumentless NEW, exclusive NEW and ZNEW at an XECUTE level.
      {"K  S a=1 W a X \"N a W $D(a) S a=2 W a\" W a", "1021"},
      {"K  S a=1 W a X \"S a=5 W a\" W a", "155"},
      {"K  S a=1 W a X \"N  W $D(a) S a=3,a=4 W a\" W a", "1041"},
      {"K  S a=1,b=2 W a,b X \"N (a) S b=9,a=7,a=8 W a,b,$D(c)\" W a,b", "1289082"},
      {"K  S a=1,b=2 W a,b X \"N (b) S a=5,a=6 W a\" W a", "1261"},
      {"K  S a=1,b=2 W a X \"W b N (b) W $D(a) S a=5,b=3 W a,b\" W a,b", "1205313"},
      {"K  S a=1 W a X \"ZNEW a W a S a=4 W a\" W a", "1141"},
      {"K  S a=1 X \"W a N a S a=2 X \"\"W a S a=3 W a\"\" W a\" W a", "12331"},
      // The loop variable read and stepped through its kept node.
      {"K  F i=1:1:3 X \"N i S i=10 W i\" W i", "101102103"},
      {"K  F i=1:1:4 W i I i=2 K i S i=3", "124"},
      {"K  S n=0 F i=1:1:5 S n=n+i X \"S i=i+1\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.screen) << c.line;
  EXPECT_EQ(screen("W n,\" \",i"), "9 6");
  EXPECT_EQ(rt_frame_level(), 0);
}

TEST_F(KeptNodeTest, ParametersAndLinksTakeTheCallersVariable) {
  routine("P", {"P(x) W x S x=x+1 W x Q", "V(x) N a S a=7 W a,x Q", "K(x) K x S x=9 Q"});
  const struct {
    const char* line;
    const char* screen;
  } cases[] = {
      {"K  S a=1 W a D P^P(.a) W a", "1122"},
      {"K  S a=1,x=5 W a,x D P^P(a) W a,x", "151215"},
      {"K  S a=1,x=5 W a,x D P^P(.x) W a,x", "155616"},
      {"K  S a=1 W a D V^P(.a) W a", "1711"},
      {"K  S a=1 W a D K^P(.a) W a", "19"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.screen) << c.line;
}

// The reads and SETs of a loop's line use their name sites again on every pass: each
// case changes what a name stands for in the middle of the loop, and the passes after
// the change must find the variable as a fresh search would.
TEST_F(KeptNodeTest, NameSitesOfALoopFollowEveryChangeOfTheName) {
  const struct {
    const char* line;
    const char* screen;
  } cases[] = {
      // KILL and a new node of the name.
      {"K  S x=0 F i=1:1:3 S x=x+1 W x K:i=2 x S:i=2 x=10", "1211"},
      // NEW, argumentless NEW and exclusive NEW at a level entered inside the loop.
      {R"(K  S x=1 F i=1:1:2 W x X "N x S x=5 W x" W x)", "151151"},
      {R"(K  S x=1 F i=1:1:2 W x X "N  W $D(x) S x=7 W x" W x)", "10711071"},
      {R"(K  S x=1,y=2 F i=1:1:2 W x,y X "N (y) S x=3,y=4 W x,y" W x,y)", "123414143414"},
      // Names made by XECUTE and by indirection while the loop runs.
      {R"(K  F i=1:1:2 W $D(z) X "S z="_i W z)", "0112"},
      {R"(K  F i=1:1:3 W $D(w) S:i=2 @"w"=7 W:$D(w) w S:i=3 @"w"=8 W:i=3 w)", "007178"},
      // A level that has its own x, left by its error trap on every pass.
      {R"(K  S x=1,$ET="S $EC=""""" F i=1:1:3 W x X "N x S x=9 W x S x=1/0" W x)", "191191191"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.screen) << c.line;
  EXPECT_EQ(screen(R"(S $ET="")"), "");
}

// The same in routines, whose names stand in the pool: DO of another label and of
// another routine that use the same names, a parameter linked to the caller's variable,
// NEW of the loop variable at its own level, and an error trap that leaves two levels.
TEST_F(KeptNodeTest, NameSitesOfRoutinesFollowLevelsAndLinks) {
  routine("SA", {"A S x=1 F j=1:1:3 W x D B W x D B^SB W x", " Q", "B S x=x+1 Q",
                 "P(v) F k=1:1:2 S v=v+1 W v", " Q",
                 R"(N F i=1:1:3 W i N i S i=5)", R"( W "|",i Q)",
                 R"(T N $ET S $ET="Q:$ST>2  S $EC="""" W ""t""",x=0 F j=1:1:2 S x=x+1 W x D U W x)", " Q",
                 "U N x S x=10 D V Q", "V S x=x+1 W x S x=1/0 Q"});
  routine("SB", {"B S x=x*10 Q"});
  const struct {
    const char* line;
    const char* screen;
  } cases[] = {
      {"K  D A^SA", "122020212102102112110"},
      {R"(K  S n=5 F m=1:1:2 D P^SA(.n) W "|",n,"|")", "67|7|89|9|"},
      {"K  D N^SA", "1|5"},
      {"K  D T^SA", "111t1211t2"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.screen) << c.line;
  EXPECT_EQ(rt_frame_level(), 0);
}

// A change at the very level whose line keeps running, after its sites have kept the
// caller's node: NEW in its three forms in the middle of the loop, a KILL by the level
// the line calls, and NEW of the loop variable after its first step.
TEST_F(KeptNodeTest, NameSitesFollowAChangeAtTheirOwnLevel) {
  routine("SC", {"M S x=1 F i=1:1:3 W x N:i=2 x S:i=2 x=5", " Q",
                 R"(M2 S x=1 F i=1:1:3 W x N:i=2  S:'$D(i) i=2,x=7)", " Q",
                 "M3 S x=1,y=2 F i=1:1:3 W x,y N:i=2 (i,y) S:i=2 x=8", " Q",
                 "K S x=1 F j=1:1:2 W x D K2", " Q", "K2 K x S x=9 Q",
                 R"(N F i=1:1:3 W i N:i=2 i S:'$D(i) i=5)", R"( W "|",i Q)"});
  const struct {
    const char* line;
    const char* screen;
  } cases[] = {
      {"K  D M^SC", "115"},
      {"K  D M2^SC", "117"},
      {"K  D M3^SC", "121282"},
      {"K  D K^SC", "19"},
      {"K  D N^SC", "12|5"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.screen) << c.line;
}

TEST_F(KeptNodeTest, UndefinedAfterTheNodeWent) {
  const struct {
    const char* line;
    const char* failure;
  } cases[] = {
      {"K  S a=1 W a K a W a", "UNDEFINED ,M6, kvr_local*1151"},
      {"K  S a=1 W a X \"N a W a\"", "UNDEFINED ,M6, kvr_local*1151"},
      {"K  S a=1 W a X \"N  W a\"", "UNDEFINED ,M6, kvr_local*1151"},
      {"K  S a=1 W a X \"N (b) W a\"", "UNDEFINED ,M6, kvr_local*1151"},
      {"K  S a=1 F i=1:1:2 W a K a", "UNDEFINED ,M6, kvr_local*1151"},
      {"K  F i=1:1:3 W i K i", "UNDEFINED ,M15, kvr_runtime*6371"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.line), c.failure) << c.line;
}

// Reads and SETs at name sites are counted in the process a batch at a time: by the end
// of the run every one has reached the statistics block.
TEST_F(KeptNodeTest, SiteCountsReachTheStatisticsByTheEndOfTheRun) {
  StatisticsBlock* block = stat_block_open();
  ASSERT_NE(block, nullptr);
  const auto count = [&](StatCounter c) { return std::atomic_ref<int32_t>(block->accumulators[c]).load(); };
  screen("K  S s=0,t=0");
  const int32_t read = count(stat_locals_read);
  const int32_t written = count(stat_locals_written);
  screen("F i=1:1:1500 S s=t");
  // At least the 1500 reads of t and 1499 steps of i, and the 1500 SETs of s and the
  // 1499 steps: fewer than two whole batches of each.
  EXPECT_GE(count(stat_locals_read) - read, 2999);
  EXPECT_GE(count(stat_locals_written) - written, 2999);
}

}  // namespace
}  // namespace kovra
