// Several real engines changing globals at once, with the real journal, write and expand
// daemons and a pool small enough that the write daemon flushes while they run: each
// writes, reads, $ORDERs and kills nodes of a global of its own and of its own part of a
// shared global, kills a subtree of the shared global, removes its scratch global and
// makes it again, and counts on one shared node; meanwhile it reads what another engine
// changes. Each checks its own nodes as it goes and walks its global both ways at its
// end; then the database must be sound, the pool must hold no pin, and every global must
// hold what the engines together left in it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/db_check.h"
#include "tests/engine/concurrent_globals_fixture.h"

namespace kovra::test {
namespace {

constexpr int kEngines = 4;
constexpr long kRounds = 12000;
// Every this many rounds an engine kills its scratch global and makes it again.
constexpr long kScratchEvery = 500;
constexpr int kScratchNodes = 10;
constexpr int kSubtreeNodes = 200;

std::string own(int k) { return "^OWN" + std::to_string(k); }
std::string scratch(int k) { return "^TMP" + std::to_string(k); }

// The line of engine k. It counts itself in and waits for all, then runs its rounds;
// `bad` counts the checks that failed. It ends with "bad=B count=C sum=S back=R": the
// nodes and the sum of its own global walked forwards, and the nodes walked backwards.
std::string engine_line(int k) {
  const std::string o = own(k), t = scratch(k), other = std::to_string(k % kEngines + 1);
  std::string refill;
  for (int j = 1; j <= kScratchNodes; ++j) refill += "," + t + "(" + std::to_string(j) + ")=i";
  const std::string every = "i#" + std::to_string(kScratchEvery) + "=0";
  const std::string rounds =
      "F i=1:1:m S " + o + "(i)=i*k,^SH(k,i)=i,x=$I(^CNT) K:i#7=0 " + o + "(i) K:i#2=0 ^SH(k,i)"
      " S bad=bad+(i#7&($G(" + o + "(i))'=(i*k)))+(($D(" + o + "(i-1))#2)'=((i-1)#7>0))"
      " S q=$O(^SH(" + other + ",\"\")),q=$O(^SH(" + other + ",i),-1),q=$G(" + own(k % kEngines + 1) + "(i))"
      " K:" + every + " " + t + " S:" + every + " bad=bad+($D(" + t + ")>0)" + refill +
      " K:i=(m\\2) ^SH(k,0) S:i=(m\\2) bad=bad+($D(^SH(k,0))>0)";
  const std::string forwards = "S q=\"\" F  S q=$O(" + o + "(q)) Q:q=\"\"  S c=c+1,s=s+" + o + "(q)";
  const std::string backwards = "S q=\"\" F  S q=$O(" + o + "(q),-1) Q:q=\"\"  S r=r+1";
  return "S k=" + std::to_string(k) + ",m=" + std::to_string(kRounds) + ",(bad,c,s,r)=0,x=$I(^READY) X " +
         quoted("F  Q:^READY'<" + std::to_string(kEngines)) + " X " +
         quoted("F j=1:1:" + std::to_string(kSubtreeNodes) + " S ^SH(k,0,j)=j") + " X " + quoted(rounds) + " X " +
         quoted(forwards) + " X " + quoted(backwards) +
         " W \"bad=\",bad,\" count=\",c,\" sum=\",s,\" back=\",r";
}

// Nodes and the sum of their values.
struct Content {
  long nodes = 0;
  long long sum = 0;
  std::string text(const std::string& name) const {
    return name + "=" + std::to_string(nodes) + "/" + std::to_string(sum) + ";";
  }
};

Content own_content(int k) {
  Content c;
  for (long i = 1; i <= kRounds; ++i)
    if (i % 7 != 0) ++c.nodes, c.sum += i * k;
  return c;
}

// Every engine's odd rounds; their subtrees under 0 are gone.
Content shared_content() {
  Content c;
  for (long i = 1; i <= kRounds; i += 2) c.nodes += kEngines, c.sum += i * kEngines;
  return c;
}

TEST_F(ConcurrentGlobalsTest, EnginesChangingOwnAndSharedGlobalsAtOnceLeaveTheExpectedSoundTrees) {
  std::vector<std::unique_ptr<EngineProcess>> engines;
  for (int k = 1; k <= kEngines; ++k)
    engines.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{"-x", engine_line(k)}));
  for (int k = 1; k <= kEngines; ++k) {
    const EngineResult r = engines[size_t(k - 1)]->finish();
    const Content c = own_content(k);
    EXPECT_TRUE(r.exit.success()) << "engine " << k << ": exit " << r.exit.code;
    EXPECT_EQ(r.out, "bad=0 count=" + std::to_string(c.nodes) + " sum=" + std::to_string(c.sum) +
                         " back=" + std::to_string(c.nodes))
        << "engine " << k;
  }

  std::vector<std::string> names = {"^CNT", "^READY", "^SH"};
  std::string expected = Content{1, kEngines * kRounds}.text("^CNT") + Content{1, kEngines}.text("^READY") +
                         shared_content().text("^SH");
  for (int k = 1; k <= kEngines; ++k) {
    names.push_back(own(k));
    expected += own_content(k).text(own(k));
  }
  for (int k = 1; k <= kEngines; ++k) {
    names.push_back(scratch(k));
    expected += Content{kScratchNodes, kScratchNodes * (kRounds / kScratchEvery * kScratchEvery)}.text(scratch(k));
  }
  EXPECT_EQ(x_output(contents_line(names)), expected);

  EXPECT_EQ(expect_sound().globals.size(), names.size());
}


// One engine sets ^RM(1..m) in order while another kills the whole global again and again
// (each KILL removes it from the directory, the next SET makes it anew with another
// root) and a third reads it: a root remembered from before a removal must never be used
// after it. The writer waits at every 500th node until one more KILL has happened, so the
// removals interleave with its SETs however the engines are scheduled; the killer stops
// before the last 1000 nodes. A node read is missing or holds its own subscript, and the
// global left is one run of nodes up to m, each holding its subscript, at least the last
// 1000 long.
constexpr long kRemovedNodes = 20000;
constexpr long kRemovedTail = 1000;
constexpr long kRemovedCheckEvery = 500;

TEST_F(ConcurrentGlobalsTest, AGlobalRemovedAgainAndAgainWhileAnotherEngineSetsItKeepsOneRunOfNodes) {
  const std::string m = std::to_string(kRemovedNodes);
  const std::string check = "i#" + std::to_string(kRemovedCheckEvery) + "=0&(i<t)";
  const std::string writes = "F i=1:1:m S ^RM(i)=i S:" + check + " w=$G(^KILLS) X:" + check + " " +
                             quoted("F  Q:$G(^KILLS)>w") + " S:i=t ^RMSTOP=1 X:i=t " + quoted("F  Q:$D(^KDONE)");
  const std::string writer = "S m=" + m + ",t=m-" + std::to_string(kRemovedTail) + " " + ready_line(3) + " X " + quoted(writes) + " S ^RMDONE=1 W \"done\"";
  const std::string killer =
      "S n=0 " + ready_line(3) + " X " + quoted("F  Q:$D(^RMSTOP)  K ^RM S n=$I(^KILLS)") + " S ^KDONE=1 W n";
  const std::string reads =
      "F  Q:$D(^RMDONE)&(n>1000)  S i=$R(m)+1,v=$G(^RM(i)),q=$O(^RM(i)),n=n+1"
      " S:v'=\"\"&(v'=i) bad=bad+1 S:q'=\"\"&(q'>i) bad=bad+1";
  const std::string reader = "S m=" + m + ",(n,bad)=0 " + ready_line(3) + " X " + quoted(reads) + " W bad";

  EngineProcess write(std::vector<std::string>{"-x", writer});
  EngineProcess kill(std::vector<std::string>{"-x", killer});
  EngineProcess read(std::vector<std::string>{"-x", reader});
  const EngineResult w = write.finish(), k = kill.finish(), r = read.finish();
  EXPECT_TRUE(w.exit.success() && k.exit.success() && r.exit.success()) << w.out << k.out << r.out;
  EXPECT_EQ(w.out, "done");
  EXPECT_GE(std::atol(k.out.c_str()), (kRemovedNodes - kRemovedTail - 1) / kRemovedCheckEvery) << k.out;
  EXPECT_EQ(r.out, "0") << "nodes read with another value, or $ORDER going back";

  const std::string run =
      x_output("S q=\"\",f=\"\",l=\"\",(c,bad)=0 X " +
               quoted("F  S q=$O(^RM(q)) Q:q=\"\"  S:f=\"\" f=q S c=c+1,l=q S:^RM(q)'=q bad=bad+1") +
               " W f,\" \",l,\" \",c,\" \",bad");
  long first = 0, last = 0, count = 0, bad = -1;
  ASSERT_EQ(std::sscanf(run.c_str(), "%ld %ld %ld %ld", &first, &last, &count, &bad), 4) << run;
  EXPECT_EQ(last, kRemovedNodes) << run;
  EXPECT_EQ(count, last - first + 1) << run;
  EXPECT_GE(count, kRemovedTail) << run;
  EXPECT_EQ(bad, 0) << run;
  expect_sound();
}

// ---------------------------------------------------------------------------------------
// Eight engines writing one global at once while they read it. Each sets its nodes in
// order, so that the data blocks under it split again and again while the others read:
// a node read holds its own value, a $ORDER from a node goes forwards to a node that holds
// its value, and a walk of a part one engine writes in order (the whole part from its
// start, every 500th round) finds a run of nodes with no gap. Disjoint: each engine its
// own first subscript (the walk: the next engine's part). Overlapping: the engines share
// the first subscripts (the walk: the part of the round's own second subscript, which
// only this engine writes), and count on shared nodes.

constexpr int kOneGlobalEngines = 8;
constexpr long kOneGlobalRounds = 6000;

struct OneGlobalCase {
  const char* what;
  // The engine's SETs of round i, its checks and its walk, and what the global holds at
  // the end.
  std::string sets, checks, walk_part;
  std::string expected;
};

std::vector<OneGlobalCase> one_global_cases() {
  const std::string n = std::to_string(kOneGlobalRounds), e = std::to_string(kOneGlobalEngines);
  long long part_sum = 0;
  for (long i = 1; i <= kOneGlobalRounds; ++i) part_sum += i;
  const std::string disjoint_total = std::to_string(kOneGlobalEngines * kOneGlobalRounds) + "/" +
                                     std::to_string(kOneGlobalEngines * part_sum);
  // Overlapping: ^OG(i#97,k,i)=i and ^OG("c",i#13) counted by every engine.
  long long counted = kOneGlobalEngines * kOneGlobalRounds;
  const std::string overlap_total = std::to_string(kOneGlobalEngines * kOneGlobalRounds + 13) + "/" +
                                    std::to_string(kOneGlobalEngines * part_sum + counted);
  return {
      {"disjoint first subscripts", "S ^OG(k,i)=i",
       "S:$G(^OG(k,i))'=i bad=bad+1 S q=$O(^OG(o,i)) S:q'=\"\" bad=bad+((q'>i)!($G(^OG(o,q))'=q))",
       "^OG(o)", "^OG=" + disjoint_total + ";"},
      {"overlapping first subscripts", "S ^OG(i#97,k,i)=i,x=$I(^OG(\"c\",i#13))",
       "S:$G(^OG(i#97,k,i))'=i bad=bad+1 S q=$O(^OG(i#97,o,\"\")) S:q'=\"\" bad=bad+($G(^OG(i#97,o,q))'=q)",
       "^OG(0,k)", "^OG=" + overlap_total + ";"},
  };
}

// Walks the part named by `part` (a name value) and counts a gap (a node that is not the
// next in the run, or holds another value) in bad. The run of an overlapping part steps
// by 97.
std::string walk_line(const std::string& part, const std::string& step) {
  return "S g=$NA(" + part + "),q=\"\",p=0 F  S q=$O(@g@(q)) Q:q=\"\"  S:(q-p'=" + step + ")!(@g@(q)'=q) bad=bad+1 S p=q";
}

TEST_F(ConcurrentGlobalsTest, EightEnginesWritingOneGlobalWhileTheyReadItSeeEveryNodeAndLeaveItSound) {
  for (const OneGlobalCase& c : one_global_cases()) {
    SCOPED_TRACE(c.what);
    x_output("K ^OG,^READY");
    const bool overlapping = std::string(c.what).starts_with("overlapping");
    const std::string walk = walk_line(c.walk_part, overlapping ? "97" : "1");
    const std::string rounds = "F i=1:1:n " + c.sets + " " + c.checks + " X:i#500=0 " + quoted(walk);
    std::vector<std::unique_ptr<EngineProcess>> engines;
    for (int k = 1; k <= kOneGlobalEngines; ++k) {
      const std::string line = "S k=" + std::to_string(k) + ",o=k#" + std::to_string(kOneGlobalEngines) +
                               "+1,n=" + std::to_string(kOneGlobalRounds) + ",bad=0 " + ready_line(kOneGlobalEngines) +
                               " X " + quoted(rounds) + " X " + quoted(walk) + " W \"bad=\",bad";
      engines.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{"-x", line}));
    }
    for (int k = 1; k <= kOneGlobalEngines; ++k) {
      const EngineResult r = engines[size_t(k - 1)]->finish();
      EXPECT_TRUE(r.exit.success()) << "engine " << k << ": exit " << r.exit.code;
      EXPECT_EQ(r.out, "bad=0") << "engine " << k;
    }
    EXPECT_EQ(x_output(contents_line({"^OG"})), c.expected);
    const CheckReport tree = db_check(0);
    EXPECT_TRUE(tree.sound()) << tree.text();
  }
  expect_sound();
}

}  // namespace
}  // namespace kovra::test
