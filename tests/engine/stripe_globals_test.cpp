// Real engines changing and reading globals whose operations run under their trees'
// stripes: a read between another engine's changes sees each change however its copies
// of pages were stamped, engines splitting blocks of their own globals at once share the
// maps soundly, and two globals of one stripe changed at once keep every change.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/files/db_check.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "tests/engine/concurrent_globals_fixture.h"

namespace kovra::test {
namespace {

// The roots of the database's globals by name, as its check finds them.
std::map<std::string, uint64_t> global_roots() {
  std::map<std::string, uint64_t> roots;
  for (const CheckGlobal& g : db_check(0).globals) roots[g.name] = g.root;
  return roots;
}

// An interactive session driven one line at a time: each line ends by writing a mark,
// and the output up to the mark is the line's.
struct Session {
  EngineProcess engine{std::vector<std::string>{"-std"}};
  int lines = 0;

  std::string run(const std::string& line) {
    const std::string mark = "<" + std::to_string(++lines) + ">";
    engine.out.clear();
    engine.write(line + " W \"" + mark + "\"\n");
    EXPECT_TRUE(engine.read_until(mark)) << line << ": " << engine.out;
    return engine.out.substr(0, engine.out.find(mark));
  }
};

// ---------------------------------------------------------------------------------------
// Reads between another engine's changes. Without the write daemon nothing else changes
// a page while the two engines take turns, so a page change counted where the reader's
// stamp does not look leaves its copy trusted: every round would show it.

constexpr int kReadGlobals = 4;
constexpr int kSmallNodes = 40;
constexpr int kRounds = 36;
constexpr int kBigValue = 1500;  // eight of them fill a data block with the small nodes
const long kProbes[] = {10, 20, 30, kSmallNodes};

// The model of one global: its nodes by subscript.
using Nodes = std::map<long, std::string>;

std::string value_text(const std::string& value) { return value.size() == kBigValue ? "big" : value; }

// What the probes of the reading engine show of a global.
std::string probes_expected(const std::string& name, const Nodes& nodes) {
  std::string out;
  for (const long k : kProbes) {
    const auto at = nodes.find(k);
    const auto next = nodes.upper_bound(k);
    const auto before = nodes.lower_bound(k);
    out += (at == nodes.end() ? "" : value_text(at->second)) + ":" + (at == nodes.end() ? "0" : "1") + ":" +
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
std::string change(int round, const std::string& name, Nodes& nodes) {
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

  std::map<std::string, Nodes> model;
  for (const std::string& name : names)
    for (long i = 1; i <= kSmallNodes; ++i) model[name][i] = std::to_string(i);

  Session writer, reader;
  std::string reads;
  for (const std::string& name : names) reads += probes_line(name);
  // Both remember every root: the writer's changes run under the stripes.
  writer.run(reads);
  for (int round = 1; round <= kRounds; ++round) {
    std::string expected;
    for (const std::string& name : names) expected += probes_expected(name, model[name]);
    EXPECT_EQ(reader.run(reads), expected) << "round " << round;
    std::string changes;
    for (const std::string& name : names) changes += " " + change(round, name, model[name]);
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

}  // namespace
}  // namespace kovra::test
