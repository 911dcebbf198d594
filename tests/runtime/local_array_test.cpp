// Local arrays through the interpreter where the key paths could part from the M order:
// integer, decimal and string subscripts mixed in one array, short and long strings,
// $ORDER and $QUERY both ways over them, KILL of a subtree and SET after it, arrays past
// the local-variable area's block sizes, and an area that fills up.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/shared/db_dynmem.h"
#include "engine/runtime/interp/rt_frame.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/dynmem_check.h"

namespace kovra {
namespace {

// A subscript as written in M, as $ORDER returns it and as $QUERY writes it; the table
// is in collation order. Some have nodes below them: the subscripts of those, as written.
struct Subscript {
  const char* written;
  const char* ordered;
  const char* queried;
  std::vector<const char*> below;
};

const std::vector<Subscript>& mixed() {
  static const std::vector<Subscript> table = {
      {"-123456789012", "-123456789012", "-123456789012", {}},
      {"-1.5", "-1.5", "-1.5", {}},
      {"-1", "-1", "-1", {"-1"}},
      {"-.25", "-.25", "-.25", {}},
      {"0", "0", "0", {}},
      {"\"0.5\"+0", ".5", ".5", {}},
      {"1", "1", "1", {"2", "\"x\""}},
      {"1.5", "1.5", "1.5", {}},
      {"2", "2", "2", {}},
      {"10", "10", "10", {}},
      {"1E2", "100", "100", {}},
      {"511", "511", "511", {}},
      {"512", "512", "512", {}},
      {"1000000", "1000000", "1000000", {}},
      {"123456789012", "123456789012", "123456789012", {}},
      {"\"01\"", "01", "\"01\"", {}},
      {"\"1.0\"", "1.0", "\"1.0\"", {}},
      {"\"1E2\"", "1E2", "\"1E2\"", {}},
      {"\"A\"", "A", "\"A\"", {}},
      {"\"a\"", "a", "\"a\"", {"\"a\",1"}},
      {"\"abCdefghijklmnopqrst\"", "abCdefghijklmnopqrst", "\"abCdefghijklmnopqrst\"", {}},
      {"\"abcdefghijklmnopq\"", "abcdefghijklmnopq", "\"abcdefghijklmnopq\"", {}},
      {"\"abcdefghijklmnopqZ\"", "abcdefghijklmnopqZ", "\"abcdefghijklmnopqZ\"", {}},
      {"\"abcdefghijklmnopqr\"", "abcdefghijklmnopqr", "\"abcdefghijklmnopqr\"", {}},
      {"\"abcdefghijklmnopqrs\"", "abcdefghijklmnopqrs", "\"abcdefghijklmnopqrs\"", {}},
      {"\"b\"", "b", "\"b\"", {}},
  };
  return table;
}

// The nodes set_mixed makes.
int mixed_nodes() {
  int n = 0;
  for (const Subscript& s : mixed()) n += 1 + int(s.below.size());
  return n;
}

struct LocalArrayTest : test::VariablesTest {
  // SET of every mixed subscript under a(...), the value its place in the table, and of
  // the nodes below them. The SETs go in a scrambled order, so that each lands at another
  // place of the tree.
  void set_mixed() {
    const int count = int(mixed().size());
    std::string line = "K a S ";
    for (int n = 0; n < count; ++n) {
      const int i = (n * 7) % count;
      const Subscript& s = mixed()[std::size_t(i)];
      line += std::string(n == 0 ? "" : ",") + "a(" + s.written + ")=" + std::to_string(i);
      for (const char* below : s.below) line += std::string(",a(") + s.written + "," + below + ")=\"c\"";
    }
    screen(line);
  }

  // Every node of a in $QUERY order, from the start or backwards from the end.
  std::string query_walk(int direction) {
    const std::string d = std::to_string(direction);
    screen("S r=$Q(a(\"\")," + d + "),o=\"\" F  Q:r=\"\"  S o=o_r_\" \",r=$Q(@r," + d + ")");
    return screen("W o");
  }
  // The subscripts below a parent ("a(" or "a(1,") in $ORDER order.
  std::string order_walk(const std::string& parent, int direction) {
    const std::string d = std::to_string(direction);
    screen("S s=\"\",o=\"\" F  S s=$O(" + parent + "s)," + d + ") Q:s=\"\"  S o=o_s_\" \"");
    return screen("W o");
  }
  int node_count() {
    screen("S n=0,r=\"a\" F  S r=$Q(@r) Q:r=\"\"  S n=n+1");
    return std::stoi(screen("W n"));
  }

  static testing::AssertionResult area_sound() {
    std::string why;
    if (dynmem_check(dynmem_local_area(), why)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << why;
  }
};

TEST_F(LocalArrayTest, MixedSubscriptsKeepTheCollationOrder) {
  set_mixed();
  const int count = int(mixed().size());
  std::string forwards;
  std::string backwards;
  for (const Subscript& s : mixed()) {
    forwards += std::string(s.ordered) + " ";
    backwards = std::string(s.ordered) + " " + backwards;
  }
  EXPECT_EQ(order_walk("a(", 1), forwards);
  EXPECT_EQ(order_walk("a(", -1), backwards);
  // Each node is found again by its own subscript, and $ORDER steps from it over the
  // nodes below it to the next.
  for (int i = 0; i < count; ++i) {
    const Subscript& s = mixed()[std::size_t(i)];
    SCOPED_TRACE(s.written);
    const std::string at = std::string("a(") + s.written + ")";
    EXPECT_EQ(screen("W " + at + ",\"|\",$D(" + at + ")"), std::to_string(i) + (s.below.empty() ? "|1" : "|11"));
    const std::string next = i + 1 < count ? mixed()[std::size_t(i + 1)].ordered : "";
    const std::string previous = i > 0 ? mixed()[std::size_t(i - 1)].ordered : "";
    EXPECT_EQ(screen("W $O(" + at + "),\"|\",$O(" + at + ",-1)"), next + "|" + previous);
  }
  EXPECT_EQ(order_walk("a(1,", 1), "2 x ");
  EXPECT_EQ(order_walk("a(1,", -1), "x 2 ");
  EXPECT_EQ(order_walk("a(\"a\",", 1), "a ");
  EXPECT_EQ(order_walk("a(1.5,", 1), "");
}

TEST_F(LocalArrayTest, QueryVisitsEveryNodeBothWays) {
  set_mixed();
  std::string forwards;
  std::string backwards;
  for (const Subscript& s : mixed()) {
    std::vector<std::string> nodes = {std::string("a(") + s.queried + ")"};
    for (const char* below : s.below) nodes.push_back(std::string("a(") + s.queried + "," + below + ")");
    for (const std::string& node : nodes) {
      forwards += node + " ";
      backwards = node + " " + backwards;
    }
  }
  EXPECT_EQ(query_walk(1), forwards);
  EXPECT_EQ(query_walk(-1), backwards);
  EXPECT_EQ(node_count(), mixed_nodes());
}

TEST_F(LocalArrayTest, KillOfASubtreeThenSetAgain) {
  screen("K a F i=1:1:50 S a(i#5,i)=i,a(i#5)=-i");
  EXPECT_EQ(node_count(), 55);
  screen("K a(2)");
  EXPECT_EQ(order_walk("a(", 1), "0 1 3 4 ");
  EXPECT_EQ(screen("W $D(a(2)),\"|\",$D(a(2,7)),\"|\",$O(a(1)),\"|\",$O(a(3),-1),\"|\",$Q(a(1,46))"), "0|0|3|1|a(3)");
  EXPECT_EQ(node_count(), 44);
  // The subtree comes back where it was, empty but for the new node.
  screen("S a(2,7)=\"new\"");
  EXPECT_EQ(order_walk("a(", 1), "0 1 2 3 4 ");
  EXPECT_EQ(order_walk("a(2,", 1), "7 ");
  EXPECT_EQ(screen("W $D(a(2)),\"|\",$Q(a(1,46)),\"|\",$Q(a(2,7)),\"|\",$Q(a(3),-1),\"|\",a(2,7)"),
            "10|a(2,7)|a(3)|a(2,7)|new");
  // KVALUE keeps the subtree, KSUBSCRIPTS the value; both leave the neighbours alone.
  screen("KV a(3) KS a(4)");
  EXPECT_EQ(screen("W $D(a(3)),$D(a(4)),\"|\",$O(a(3,\"\")),\"|\",a(4),\"|\",$Q(a(3,48))"), "101|3|-49|a(4)");
  EXPECT_EQ(node_count(), 45 - 1 - 10);
  screen("F i=1:1:50 S a(i#5,i)=i");
  EXPECT_EQ(node_count(), 50 + 3);
  EXPECT_TRUE(area_sound());
}

// Values past the allocator's smallest and largest exact sizes, keys near the longest,
// and an array of thousands of nodes whose inserts rebalance the tree again and again.
TEST_F(LocalArrayTest, LargeArraysPastTheAreaBlockSizes) {
  screen("K a F i=1:1:20000 S a(i#100,i)=i");
  EXPECT_EQ(node_count(), 20000);
  screen("S s=0,x=\"\" F  S x=$O(a(x)) Q:x=\"\"  S y=\"\" F  S y=$O(a(x,y)) Q:y=\"\"  S s=s+a(x,y)");
  EXPECT_EQ(screen("W s"), "200010000");
  EXPECT_EQ(screen("W $O(a(37,\"\"),-1),\"|\",$O(a(37,19937)),\"|\",$O(a(\"\"),-1),\"|\",$Q(a(99,19999)),\"|\",$Q(a(0,20000),-1)"),
            "19937||99||a(0,19900)");
  // Three levels whose nodes share more or fewer leading subscripts with their
  // neighbours: $QUERY from every node finds the next one, $DATA sees what lies below.
  screen("K d F i=1:1:3000 S d(i#7,i#11,i)=i,d(i#7)=0");
  screen("S n=0,r=\"d\" F  S r=$Q(@r) Q:r=\"\"  S n=n+1");
  EXPECT_EQ(screen("W n,\"|\",$D(d(3)),$D(d(3,5)),$D(d(3,5,962)),$D(d(3,5,1000))"), "3007|111010");
  screen("S n=0,r=$Q(d(\"\"),-1) F  Q:r=\"\"  S n=n+1,r=$Q(@r,-1)");
  EXPECT_EQ(screen("W n"), "3007");
  // Value blocks on both sides of the small and large sizes, grown and shrunk in place.
  screen("K b F l=4070:1:4110 S b(l)=$J(\"\",l)");
  screen("F l=4070:1:4110 S b(l)=$J(\"\",8180-l)");
  screen("S ok=1 F l=4070:1:4110 S:$L(b(l))'=(8180-l) ok=0");
  EXPECT_EQ(screen("W ok,$O(b(\"\")),$O(b(\"\"),-1)"), "140704110");
  // Keys of six subscripts, five of them strings of about 200 bytes: near the longest
  // key there is.
  screen("K c S k=$J(\"\",200) F i=1:1:300 S c(k,k,k,k,k_i,i)=i");
  screen("S n=0,r=\"c\" F  S r=$Q(@r) Q:r=\"\"  S n=n+@r");
  EXPECT_EQ(screen("W n"), "45150");
  EXPECT_EQ(screen("W $D(c(k,k,k,k,k_300,300)),$D(c(k,k,k,k,k_300)),$D(c(k,k,k,k,k_301,301))"), "1100");
  EXPECT_EQ(failure_in("S c(k,k,k,k,k,k)=1"), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils");
  EXPECT_EQ(failure_in("W $D(c(k,k,k,k,k,k))"), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils");
  screen("K a,b,c");
  EXPECT_EQ(screen("W $D(a),$D(b),$D(c)"), "000");
  EXPECT_TRUE(area_sound());
}

// A SET starts from the finger of its parent key and, when it is known, the node after
// the finger. Each case leaves the finger where a wrong step would show: on a node
// killed, in a level left, in another array, or beside a node that another parent's SET
// put between the finger and the node after it. The nodes of a in $QUERY order.
struct FingerCase {
  const char* what;
  std::vector<std::string> lines;
  const char* nodes;
};

TEST_F(LocalArrayTest, SetsFromAFingerLandInOrder) {
  const std::vector<FingerCase> cases = {
      {"ascending below one parent", {"K a F i=1:1:4 S a(1,i)=i"}, "a(1,1) a(1,2) a(1,3) a(1,4) "},
      {"descending below one parent", {"K a F i=4:-1:1 S a(1,i)=i"}, "a(1,1) a(1,2) a(1,3) a(1,4) "},
      {"a deeper node between the finger and the node after it",
       {"K a S a(1,5)=1,a(2,1)=2,a(1,6)=3", "S a(1,6,1)=4", "S a(1,7)=5"},
       "a(1,5) a(1,6) a(1,6,1) a(1,7) a(2,1) "},
      {"a node of the grandparent between the finger and the node after it",
       {"K a S a(1,5)=1,a(2,1)=2,a(1,6)=3", "S a(1.5)=4", "S a(1,7)=5"},
       "a(1,5) a(1,6) a(1,7) a(1.5) a(2,1) "},
      {"a node before the finger, then one after it",
       {"K a S a(1,5)=1,a(1,9)=2,a(1,6)=3", "S a(1,5.5)=4", "S a(1,7)=5,a(1,8)=6"},
       "a(1,5) a(1,5.5) a(1,6) a(1,7) a(1,8) a(1,9) "},
      {"the finger's own node killed", {"K a F i=1:1:5 S a(1,i)=i", "K a(1,5) S a(1,6)=6,a(1,7)=7"},
       "a(1,1) a(1,2) a(1,3) a(1,4) a(1,6) a(1,7) "},
      {"the finger's node killed and its block taken by another name",
       {"K a F i=1:1:5 S a(1,i)=i", "K a(1,5) S zz(1,5)=0,a(1,6)=6", "K zz"},
       "a(1,1) a(1,2) a(1,3) a(1,4) a(1,6) "},
      {"the node after the finger killed", {"K a F i=1:1:3 S a(1,i)=i,a(2,i)=i", "K a(2,1) S a(1,4)=4,a(2,0)=0"},
       "a(1,1) a(1,2) a(1,3) a(1,4) a(2,0) a(2,2) a(2,3) "},
      {"the whole array killed", {"K a F i=1:1:5 S a(1,i)=i", "K a F i=6:1:7 S a(1,i)=i"}, "a(1,6) a(1,7) "},
      {"the same parent in a level left and entered again",
       {"K a F i=1:1:3 S a(1,i)=i", "X \"N a F i=4:1:6 S a(1,i)=i\"",
        "X \"N a S a(1,9)=9,a(1,8)=8 S t=$Q(a(\"\"\"\"))_$Q(a(1,8))_$Q(a(1,9))\"", "S a(1,7)=7"},
       "a(1,1) a(1,2) a(1,3) a(1,7) "},
      {"another array in the same tree between two of a's parents",
       {"K a,b F i=1:1:3 S a(i,i)=i,b(i,i)=i", "S a(1,4)=4,b(1,4)=4,a(3,0)=0,b(0)=0,a(1,5)=5"},
       "a(1,1) a(1,4) a(1,5) a(2,2) a(3,0) a(3,3) "},
  };
  for (const FingerCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& line : c.lines) screen(line);
    std::string backwards;
    for (std::string_view rest = c.nodes; !rest.empty();) {
      const std::size_t end = rest.find(' ') + 1;
      backwards = std::string(rest.substr(0, end)) + backwards;
      rest.remove_prefix(end);
    }
    EXPECT_EQ(query_walk(1), c.nodes);
    EXPECT_EQ(query_walk(-1), backwards);
    EXPECT_TRUE(area_sound());
  }
  // The level left and entered again found its own nodes only.
  EXPECT_EQ(screen("W t"), "a(1,8)a(1,9)");
}

// Many parents filled at once, as many as the fingers keep and more, with nodes of other
// parents coming between fingers and the nodes after them again and again, and nodes
// killed: the array in $QUERY order is the sorted list of its keys.
TEST_F(LocalArrayTest, ManyParentsWithNodesComingBetween) {
  for (const int parents : {1500, 5000}) {
    SCOPED_TRACE(parents);
    const std::string n = std::to_string(parents);
    const std::string rounds = std::to_string(3 * parents);
    screen("K a F i=1:1:" + rounds + " S a(i#" + n + ",i)=i S:i#5=0 a(i#" + n + ",i,0)=0 S:i#7=0 a(i#" + n + "+.5)=0");
    // Then kills, which end every finger, and one more round.
    screen("F i=11:11:" + rounds + " K a(i-3#" + n + ",i-3)");
    screen("F i=" + rounds + "+1:1:" + std::to_string(4 * parents) + " S a(i#" + n + ",i)=i");
    std::vector<std::vector<double>> keys;
    for (int i = 1; i <= 3 * parents; ++i) {
      keys.push_back({double(i % parents), double(i)});
      if (i % 5 == 0) keys.push_back({double(i % parents), double(i), 0});
      if (i % 7 == 0) keys.push_back({i % parents + 0.5});
    }
    for (int i = 11; i <= 3 * parents; i += 11) {
      const double parent = (i - 3) % parents;
      std::erase_if(keys, [&](const std::vector<double>& k) { return k.size() >= 2 && k[0] == parent && k[1] == i - 3; });
    }
    for (int i = 3 * parents + 1; i <= 4 * parents; ++i) keys.push_back({double(i % parents), double(i)});
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const auto number = [](double x) {
      const std::string text = x == int(x) ? std::to_string(int(x)) : std::to_string(int(x)) + ".5";
      return text.rfind("0.", 0) == 0 ? text.substr(1) : text;
    };
    std::string expected;
    for (const std::vector<double>& key : keys) {
      std::string text = "a(";
      for (std::size_t k = 0; k < key.size(); ++k) text += (k ? "," : "") + number(key[k]);
      expected += text + ") ";
    }
    // The walk in parts that each fit in a string.
    std::string walked;
    screen("S r=\"a\"");
    for (std::string part = "-"; !part.empty(); walked += part) {
      screen("S o=\"\" F j=1:1:1000 Q:r=\"\"  S r=$Q(@r) Q:r=\"\"  S o=o_r_\" \"");
      part = screen("W o");
    }
    EXPECT_EQ(walked, expected);
    EXPECT_TRUE(area_sound());
  }
}

// An area of 1 MB, the smallest.
struct LocalArrayFullTest : LocalArrayTest {
  std::string extra_process_settings() const override { return "Storage=1\n"; }
};

TEST_F(LocalArrayFullTest, AFullAreaLeavesTheArrayConsistent) {
  EXPECT_EQ(failure_in("K a F i=1:1 S a(i#100,i)=$J(i,40)"), "STORE ,ZSTORE, kvr_local");
  const int failed = std::stoi(screen("W i"));
  ASSERT_GT(failed, 1000);
  EXPECT_EQ(screen("W $D(a(i#100,i)),$D(a(i-1#100,i-1)),$D(a(i-1#100))"), "0110");
  EXPECT_TRUE(area_sound());
  // The same SET fails again without a trace.
  const uint32_t full = dynmem_local_area().header->in_use;
  EXPECT_EQ(failure_in("S a(i#100,i)=$J(i,40)"), "STORE ,ZSTORE, kvr_local");
  EXPECT_EQ(dynmem_local_area().header->in_use, full);
  // A KILL makes room for the checks' own variables; every other node kept its value.
  int killed = 0;
  for (int j = 1; j < failed; ++j) killed += j % 100 == 0;
  screen("K a(0)");
  EXPECT_EQ(node_count(), failed - 1 - killed);
  screen("S ok=1 F j=1:1:i-1 I j#100 S:a(j#100,j)'=$J(j,40) ok=0");
  EXPECT_EQ(screen("W ok"), "1");
  // The node that did not fit goes in now, in its place.
  screen("S a(i#100,i)=$J(i,40)");
  EXPECT_EQ(screen("W $D(a(0)),$D(a(i#100,i)),\"|\",$O(a(i#100,\"\"),-1)=i,$Q(a(i#100,i))=\"\""), "01|1" + std::string(failed % 100 == 99 ? "1" : "0"));
  EXPECT_EQ(node_count(), failed - killed);
  EXPECT_TRUE(area_sound());
}

// SETs below three parents until the area is full: the SET that failed left no finger
// behind, and once a KILL makes room the SETs below every parent go on in order.
TEST_F(LocalArrayFullTest, SetsBelowEachParentGoOnInOrderAfterTheAreaFilled) {
  EXPECT_EQ(failure_in("K a F i=1:1 S a(i#3,i)=$J(i,40)"), "STORE ,ZSTORE, kvr_local");
  const int failed = std::stoi(screen("W i"));
  ASSERT_GT(failed, 1000);
  screen("K a(0) F j=i:1:i+30 S a(j#3,j)=j");
  for (const int parent : {1, 2}) {
    SCOPED_TRACE(parent);
    int count = 0;
    for (int j = 1; j <= failed + 30; ++j) count += j % 3 == parent;
    const std::string p = std::to_string(parent);
    screen("S n=0,s=\"\",ok=1,l=0 F  S s=$O(a(" + p + ",s)) Q:s=\"\"  S n=n+1 S:s'>l ok=0 S l=s");
    EXPECT_EQ(screen("W n,\"|\",ok,\"|\",l"), std::to_string(count) + "|1|" + std::to_string(failed + 30 - (failed + 30 - parent) % 3));
  }
  // Below the parent killed only the new nodes.
  EXPECT_EQ(screen("W $D(a(0)),$O(a(0,\"\"))'<i"), "101");
  EXPECT_TRUE(area_sound());
}

// With empty subscripts allowed, the empty string orders before every other subscript.
struct LocalArrayNullTest : LocalArrayTest {
  std::string extra_process_settings() const override { return "NullSubscripts=1\n"; }
};

TEST_F(LocalArrayTest, EmptySubscriptsAreRefusedByDefault) {
  set_mixed();
  EXPECT_EQ(failure_in("S a(\"\")=1"), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils");
  EXPECT_EQ(failure_in("S a(1,\"\",2)=1"), "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils");
  EXPECT_EQ(node_count(), mixed_nodes());
}

TEST_F(LocalArrayNullTest, AnEmptySubscriptOrdersFirst) {
  set_mixed();
  screen("S a(\"\")=\"e\",a(\"\",1)=\"f\",a(1,\"\")=\"g\"");
  EXPECT_EQ(screen("W a(\"\"),$D(a(\"\")),a(\"\",1),a(1,\"\")"), "e11fg");
  EXPECT_EQ(screen("W $Q(a),\"|\",$Q(a(\"\")),\"|\",$Q(a(\"\",1)),\"|\",$Q(a(-123456789012),-1)"),
            "a(\"\")|a(\"\",1)|a(-123456789012)|a(\"\",1)");
  EXPECT_EQ(screen("W $Q(a(1)),\"|\",$Q(a(1,\"\")),\"|\",$O(a(1,\"\")),\"|\",$O(a(1,2),-1)"), "a(1,\"\")|a(1,2)|2|");
  EXPECT_EQ(node_count(), mixed_nodes() + 3);
}

}  // namespace
}  // namespace kovra
