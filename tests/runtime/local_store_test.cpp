// Local variables in a full area: STORE never leaves a half-made node, never loses a
// value, and leaves the area as it was.
#include <string>

#include "engine/runtime/vars/kvr_local.h"
#include "tests/runtime/local_fixture.h"

namespace kovra::test {
namespace {

// A local-variable area of 1 MB, the smallest Storage.
class LocalStore : public LocalTest {
 protected:
  std::string extra_process_settings() const override { return "Storage=1\n"; }

  // SETs of prefix(n)=value for n = 1, 2, ... until one fails: its error, with nothing
  // changed by the failed one.
  static std::string fill(const std::string& prefix, const std::string& value) {
    for (int n = 1; n < 200000; ++n) {
      const uint32_t before = in_use();
      const std::string r = prefix + "(" + std::to_string(n) + ")";
      const std::string failure = raised([&] { set(r, value); });
      if (failure == "no error") continue;
      EXPECT_EQ(in_use(), before) << r;
      EXPECT_EQ(data(r), 0) << r;
      return failure;
    }
    return "never full";
  }
};

TEST_F(LocalStore, AFullAreaKeepsEveryValueAndLeavesNoHalfMadeNode) {
  const std::string big(32000, 'v');
  // The node fits, its value does not: the node leaves the tree again.
  EXPECT_EQ(fill("f", big), "STORE ,ZSTORE, kvr_local*1478");
  EXPECT_EQ(data("f(20)"), 1);
  const uint32_t full = in_use();
  // A value that needs a larger block: the node keeps its old one.
  EXPECT_EQ(raised([] { set("f(1)", std::string(32767, 'w')); }), "STORE ,ZSTORE, kvr_local*1463");
  EXPECT_EQ(get("f(1)"), "s:" + big);
  EXPECT_EQ(in_use(), full);
  set("f(1)", std::string(32001, 'w'));  // fits the block it has
  EXPECT_EQ(get("f(1)"), "s:" + std::string(32001, 'w'));
  EXPECT_TRUE(area_sound());
}

// Once not even a name marker fits, every operation that makes a node fails with its own
// line and changes nothing.
TEST_F(LocalStore, EveryNodeMakerFailsCleanly) {
  set("f", "i:1");
  fill("f", std::string(32000, 'v'));
  fill("g", std::string(1000, 'v'));
  fill("h", std::string(100, 'v'));
  fill("i", "v");
  // Name markers of two characters take the smallest node that any operation below needs.
  std::string failure;
  for (int n = 0; n < 52 * 62 && failure.empty(); ++n) {
    const std::string name = {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"[n / 62],
                              "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"[n % 62]};
    const std::string error = raised([&] { kvr_local_new(ref(name), -1, false); });
    if (error != "no error") failure = error;
  }
  EXPECT_EQ(failure, "STORE ,ZSTORE, kvr_local*2806");
  push(fk_do);
  struct Case {
    const char* what;
    void (*run)();
    const char* error;
  };
  const Case cases[] = {
      {"SET of a new node", [] { set("j(\"a long subscript\")", "i:1"); }, "STORE ,ZSTORE, kvr_local*1419"},
      {"$INCREMENT of a new node", [] { kvr_local_increment(ref("j(12)"), nullptr); }, "STORE ,ZSTORE, kvr_local*1419"},
      {"NEW", [] { kvr_local_new(ref("q"), -1, true); }, "STORE ,ZSTORE, kvr_local*2806"},
      {"NEW with a value", [] { kvr_local_new_value(ref("q"), make("i:1")); }, "STORE ,ZSTORE, kvr_local*2695"},
      {"parameter by value", [] { kvr_local_bind_value(str("q"), make("i:1")); }, "STORE ,ZSTORE, kvr_local*2695"},
      {"parameter by reference", [] { kvr_local_bind_by_ref(str("f"), str("q")); }, "STORE ,ZSTORE, kvr_local*219"},
      {"exclusive NEW", [] { kvr_local_new_except(name_list({"f", "qq"}).list()); }, "STORE ,ZSTORE, kvr_local*2251"},
      {"ZNEW", [] { kvr_local_znew(ref("f")); }, "STORE ,ZSTORE, kvr_local*2806"},
  };
  const uint32_t full = in_use();
  const std::string seen = listing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raised(c.run), c.error);
    EXPECT_EQ(in_use(), full);
    EXPECT_EQ(listing(), seen);
  }
  EXPECT_EQ(get("f"), "i:1");
  EXPECT_TRUE(area_sound());
}

TEST_F(LocalStore, ZnewCutShortLeavesTheVariableAsItWas) {
  for (int n = 1; n <= 20; ++n) set("Z(" + std::to_string(n) + ")", std::string(30000, 'z'));
  push(fk_do);
  const uint32_t before = in_use();
  // The level's copy of the 20 values does not fit beside them.
  EXPECT_EQ(raised([] { kvr_local_znew(ref("Z")); }), "STORE ,ZSTORE, kvr_local*2751");
  EXPECT_EQ(in_use(), before);
  EXPECT_TRUE(area_sound());
  set("Z(1)", "s:changed");  // still the caller's variable
  rt_func_stack_pop();
  EXPECT_EQ(get("Z(1)"), "s:changed");
  EXPECT_EQ(data("Z(20)"), 1);
}

}  // namespace
}  // namespace kovra::test
