// Real engines changing and reading globals whose operations run under their trees'
// stripes: a read between another engine's changes sees each change however its copies
// of pages were stamped, engines splitting blocks of their own globals at once share the
// maps soundly, and two globals of one stripe changed at once keep every change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/db_check.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/shared/db_tree_stripes.h"
#include "tests/engine/concurrent_globals_fixture.h"

namespace kovra::test {
namespace {

// The roots of the database's globals by name, as its check finds them.
std::map<std::string, uint64_t> global_roots() {
  std::map<std::string, uint64_t> roots;
  for (const CheckGlobal& g : db_check(0).globals) roots[g.name] = g.root;
  return roots;
}

// ---------------------------------------------------------------------------------------
// Reads between another engine's changes. Without the write daemon nothing else changes
// a page while the two engines take turns, so a change under a stripe counted where the
// reader's stamp does not look leaves its stale copy trusted, and the next round shows
// it (a KILL runs under mutex_cache, whose changes every stamp sees; the SETs do not).

constexpr int kReadGlobals = 4;
constexpr int kSmallNodes = 40;
constexpr int kReadRounds = 36;
constexpr int kBigValue = 1500;  // eight of them fill a data block with the small nodes
const long kProbes[] = {10, 20, 30, kSmallNodes};

// The model of one global: its nodes by subscript.
using NodeModel = std::map<long, std::string>;

std::string shown_value(const std::string& value) { return value.size() == kBigValue ? "big" : value; }

// What the probes of the reading engine show of a global.
std::string probes_expected(const std::string& name, const NodeModel& nodes) {
  std::string out;
  for (const long k : kProbes) {
    const auto at = nodes.find(k);
    const auto next = nodes.upper_bound(k);
    const auto before = nodes.lower_bound(k);
    out += (at == nodes.end() ? "" : shown_value(at->second)) + ":" + (at == nodes.end() ? "0" : "1") + ":" +
           (next == nodes.end() ? "" : std::to_string(next->first)) + ":" +
           (before == nodes.begin() ? "" : std::to_string(std::prev(before)->first)) + ":" +
           (next == nodes.end() ? "" : name + "(" + std::to_string(next->first) + ")") + ";";
  }
  return out;
}

// GET, $DATA, $ORDER both ways and $QUERY of each probe of the global, a big value shown
// as "big".
std::string probes_line(const std::string& name) {
  std::string line;
  for (const long k : kProbes) {
    const std::string node = name + "(" + std::to_string(k) + ")";
    line += " S v=$G(" + node + ") W $S($L(v)=" + std::to_string(kBigValue) + ":\"big\",1:v),\":\",$D(" + node +
            "),\":\",$O(" + node + "),\":\",$O(" + node + ",-1),\":\",$Q(" + node + "),\";\"";
  }
  return line;
}

// One round's change of a global, in the model and as an M command.
std::string round_change(int round, const std::string& name, NodeModel& nodes) {
  const auto node = [&](long k) { return name + "(" + std::to_string(k) + ")"; };
  const std::string r = std::to_string(round);
  switch (round % 4) {
    case 0:  // a value changed in place
      nodes[20] = "v" + r;
      return "S " + node(20) + "=\"v" + r + "\"";
    case 1:  // a node killed, and one that was never there made
      nodes.erase(20);
      nodes[30] = "w" + r;
      return "K " + node(20) + " S " + node(30) + "=\"w" + r + "\"";
    case 2: {  // a big node after the small ones: the block fills and splits
      const long k = kSmallNodes + 1 + round / 4;
      nodes[k] = std::string(kBigValue, ' ');
      return "S " + node(k) + "=$J(\"\"," + std::to_string(kBigValue) + ")";
    }
    default:  // a node killed and made again with another value
      nodes[20] = "u" + r;
      nodes[10] = r;
      return "K " + node(10) + " S " + node(20) + "=\"u" + r + "\"," + node(10) + "=" + r;
  }
}

// A pool with room for the leases of every stripe the engines take: none of their
// sections is refused and goes under mutex_cache.
struct StripeReadsTest : EngineTest {
  void SetUp() override {
    StorageOptions options = default_storage();
    options.pages = 1024;
    start_instance("", "", options);
  }
};

TEST_F(StripeReadsTest, ReadsBetweenAnotherEnginesChangesUnderTreeStripesSeeEveryChange) {
  // Globals made one after another get roots in different shards; one root in each of
  // the first shards met is read.
  constexpr int kMade = 2 * kChangeShards;
  std::string make = "F g=1:1:" + std::to_string(kMade) + " X " +
                     quoted("F i=1:1:" + std::to_string(kSmallNodes) + " S @(\"^SG\"_g_\"(i)\")=i");
  x_output(make);
  std::vector<std::string> names;
  std::set<int32_t> shards;
  for (const auto& [name, root] : global_roots()) {
    if (names.size() < kReadGlobals && shards.insert(db_buf_shard_of(root)).second) names.push_back("^" + name);
  }
  ASSERT_EQ(names.size(), size_t(kReadGlobals));
  ASSERT_TRUE(shards.size() > 1 || *shards.begin() != 0);

  std::map<std::string, NodeModel> model;
  for (const std::string& name : names)
    for (long i = 1; i <= kSmallNodes; ++i) model[name][i] = std::to_string(i);

  LineSession writer, reader;
  std::string reads;
  for (const std::string& name : names) reads += probes_line(name);
  // Both remember every root: the writer's changes run under the stripes.
  writer.run(reads);
  for (int round = 1; round <= kReadRounds; ++round) {
    std::string expected;
    for (const std::string& name : names) expected += probes_expected(name, model[name]);
    EXPECT_EQ(reader.run(reads), expected) << "round " << round;
    std::string changes;
    for (const std::string& name : names) changes += " " + round_change(round, name, model[name]);
    EXPECT_EQ(writer.run(changes), "") << "round " << round;
  }
  std::string expected;
  for (const std::string& name : names) expected += probes_expected(name, model[name]);
  EXPECT_EQ(reader.run(reads), expected) << "after the last round";

  EXPECT_TRUE(writer.engine.finish().exit.success());
  EXPECT_TRUE(reader.engine.finish().exit.success());
  const CheckReport tree = db_check(0);
  EXPECT_TRUE(tree.sound()) << tree.text();
  for (const CheckGlobal& g : tree.globals) {
    if (model.count("^" + g.name)) {
      EXPECT_GE(g.depth, 1) << g.name << ": its big nodes split the root";
    }
  }
}

// ---------------------------------------------------------------------------------------
// Engines changing globals at once with the daemons running and a pool of 256 pages: the
// write daemon flushes while they work, and admission turns some sections to
// mutex_cache, so stripe sections and mutex_cache sections take turns.

// The stripes of the roots of the globals.
std::set<int32_t> stripes_of(const std::map<std::string, uint64_t>& roots, const std::vector<std::string>& names) {
  std::set<int32_t> stripes;
  for (const std::string& name : names) stripes.insert(db_tree_stripe_of(roots.at(name.substr(1))));
  return stripes;
}

// A value whose number is `n`, long enough that a dozen fill a block.
constexpr int kSplitValueBytes = 600;
std::string numbered_value(const std::string& n) { return n + "_$J(\"\"," + std::to_string(kSplitValueBytes) + ")"; }

// A pool of 256 pages has room for the leases of three stripes.
constexpr int kSplitters = 3;
constexpr long kSplitNodes = 3000;       // in an order that splits blocks in their middles
constexpr long kSplitCheckEvery = 500;   // a splitter waits there for one more removal
constexpr long kRemadeNodes = 100;

std::string split_global(int k) { return "^SP" + std::to_string(k); }

// Splitter k sets its global's nodes in a scattered order, checking each, and every
// kSplitCheckEvery nodes waits until the remover has removed its global once more; then
// it walks its global and writes "bad=B count=C sum=S".
std::string splitter_line(int k) {
  const std::string g = split_global(k);
  const std::string sets = "F i=1:1:n S j=i*7#n+1,v=" + numbered_value("j") + "," + g + "(j)=v S:" + g +
                           "(j)'=v bad=bad+1 S:i#" + std::to_string(kSplitCheckEvery) + "=0 w=^KILLS X:i#" +
                           std::to_string(kSplitCheckEvery) + "=0 " + quoted("F  Q:^KILLS>w");
  const std::string walk = "S q=\"\" F  S q=$O(" + g + "(q)) Q:q=\"\"  S c=c+1,s=s+" + g + "(q) S:" + g + "(q)'=(" +
                           numbered_value("q") + ") bad=bad+1";
  return "S n=" + std::to_string(kSplitNodes) + ",(bad,c,s)=0 " + ready_line(kSplitters + 1) + " X " + quoted(sets) +
         " X " + quoted(walk) + " S x=$I(^DONE) W \"bad=\",bad,\" count=\",c,\" sum=\",s";
}

// The remover kills ^RE and makes it again, counting each removal in ^KILLS, until every
// splitter is done; it writes how often.
std::string remover_line() {
  const std::string remake = "F j=1:1:" + std::to_string(kRemadeNodes) + " S ^RE(j)=" + numbered_value("j");
  return "S f=" + quoted(remake) + " " + ready_line(kSplitters + 1) + " X " +
         quoted("F  K ^RE X f S n=$I(^KILLS) Q:$G(^DONE)'<" + std::to_string(kSplitters)) + " W n";
}

long triangle(long n) { return n * (n + 1) / 2; }

std::string content_text(const std::string& name, long nodes, long sum) {
  return name + "=" + std::to_string(nodes) + "/" + std::to_string(sum) + ";";
}

using StripeGlobalsTest = ConcurrentGlobalsTest;

TEST_F(StripeGlobalsTest, EnginesSplittingTheirOwnGlobalsWhileOneIsRemovedAndRemadeLeaveExactSoundTrees) {
  std::vector<std::string> names;
  std::string make = "S ^KILLS=0";
  for (int k = 1; k <= kSplitters; ++k) {
    names.push_back(split_global(k));
    make += "," + split_global(k) + "=0";
  }
  x_output(make);
  ASSERT_EQ(stripes_of(global_roots(), names).size(), size_t(kSplitters)) << "each global in a stripe of its own";

  std::vector<std::unique_ptr<EngineProcess>> engines;
  for (int k = 1; k <= kSplitters; ++k)
    engines.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{"-x", splitter_line(k)}));
  EngineProcess remover(std::vector<std::string>{"-x", remover_line()});
  for (int k = 1; k <= kSplitters; ++k) {
    const EngineResult r = engines[size_t(k - 1)]->finish();
    EXPECT_TRUE(r.exit.success()) << "splitter " << k << ": exit " << r.exit.code << " " << r.out << log_text();
    EXPECT_EQ(r.out, "bad=0 count=" + std::to_string(kSplitNodes) + " sum=" + std::to_string(triangle(kSplitNodes)))
        << "splitter " << k;
  }
  const EngineResult r = remover.finish();
  EXPECT_TRUE(r.exit.success()) << "remover: exit " << r.exit.code << " " << r.out << log_text();
  const long removals = std::atol(r.out.c_str());
  EXPECT_GE(removals, kSplitNodes / kSplitCheckEvery) << r.out;

  std::string expected;
  for (const std::string& name : names) expected += content_text(name, kSplitNodes + 1, triangle(kSplitNodes));
  expected += content_text("^RE", kRemadeNodes, triangle(kRemadeNodes)) + content_text("^KILLS", 1, removals);
  names.push_back("^RE");
  names.push_back("^KILLS");
  EXPECT_EQ(x_output(contents_line(names)), expected);
  expect_sound();
}

// Two globals whose roots share a stripe, both changed by two engines at once: engine k
// sets ^A(i,k) (long enough values to split), kills every fifth, sets ^B(k,i), counts in
// ^A("n") and reads the other's nodes; each checks its own nodes as it goes and walks
// them at its end, writing "bad=B count=C sum=S".
constexpr long kPairRounds = 4000;

std::string pair_line(int k, const std::string& a, const std::string& b) {
  const std::string other = std::to_string(3 - k);
  const std::string rounds = "F i=1:1:n S " + a + "(i,k)=" + numbered_value("i") + "," + b + "(k,i)=i*k,x=$I(" + a +
                             "(\"n\")) K:i#5=0 " + a + "(i,k) S bad=bad+($D(" + a + "(i,k))'=(i#5>0))+(" + b +
                             "(k,i)'=(i*k)),q=$G(" + b + "(" + other + ",i)),q=$O(" + a + "(i,\"\"))";
  const std::string walk = "S q=\"\" F  S q=$O(" + b + "(k,q)) Q:q=\"\"  S c=c+1,s=s+" + b + "(k,q)+$G(" + a +
                           "(q,k)) S:$D(" + a + "(q,k))'=(q#5>0) bad=bad+1";
  return "S k=" + std::to_string(k) + ",n=" + std::to_string(kPairRounds) + ",(bad,c,s)=0 " + ready_line(2) + " X " +
         quoted(rounds) + " X " + quoted(walk) + " W \"bad=\",bad,\" count=\",c,\" sum=\",s";
}

TEST_F(StripeGlobalsTest, TwoGlobalsOfOneStripeChangedByTwoEnginesAtOnceKeepEveryChange) {
  // More globals than stripes: two of them share one.
  constexpr int kMade = kTreeStripes + 1;
  x_output("F g=1:1:" + std::to_string(kMade) + " S @(\"^SS\"_g_\"(0)\")=0");
  std::map<int32_t, std::string> by_stripe;
  std::string a, b;
  for (const auto& [name, root] : global_roots()) {
    if (name.rfind("SS", 0) != 0) continue;
    const auto [at, first] = by_stripe.emplace(db_tree_stripe_of(root), "^" + name);
    if (!first && a.empty()) a = at->second, b = "^" + name;
  }
  ASSERT_FALSE(a.empty());

  EngineProcess one(std::vector<std::string>{"-x", pair_line(1, a, b)});
  EngineProcess two(std::vector<std::string>{"-x", pair_line(2, a, b)});
  long long kept = 0;  // the values of the nodes ^A(i,k) left: every i but each fifth
  for (long i = 1; i <= kPairRounds; ++i) kept += i % 5 ? i : 0;
  for (EngineProcess* engine : {&one, &two}) {
    const int k = engine == &one ? 1 : 2;
    const EngineResult r = engine->finish();
    EXPECT_TRUE(r.exit.success()) << "engine " << k << ": exit " << r.exit.code << " " << r.out << log_text();
    EXPECT_EQ(r.out, "bad=0 count=" + std::to_string(kPairRounds) +
                         " sum=" + std::to_string(k * triangle(kPairRounds) + kept))
        << "engine " << k;
  }
  const long a_nodes = 2 + 2 * (kPairRounds - kPairRounds / 5);
  EXPECT_EQ(x_output(contents_line({a, b})), content_text(a, a_nodes, 2 * kPairRounds + 2 * kept) +
                                                content_text(b, 1 + 2 * kPairRounds, 3 * triangle(kPairRounds)));
  expect_sound();
}

}  // namespace
}  // namespace kovra::test
