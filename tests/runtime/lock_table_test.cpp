#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/process/rt_lock_util.h"
#include "engine/core/rt_key.h"
#include "engine/runtime/process/rt_lock_util_internal.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_lock_table.h"
#include "engine/storage/shared/db_mutex.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/runtime/global_fixture.h"
#include "tests/support/engine_probes.h"

namespace kovra::test {
namespace {

// Process ids of no running process: other owners in the shared table.
constexpr int32_t kOther = 4000001;
constexpr int32_t kThird = 4000002;

struct Holder {
  int32_t pid;
  uint16_t count;
  int64_t tx;
};

// The lock table of this process's instance, driven through the acquire API with any
// owner, and looked at node by node.
struct LockTableTest : GlobalTest {
  void SetUp() override {
    GlobalTest::SetUp();
    baseline = test::lock_table_bytes_in_use();
  }

  static std::vector<RefRecord*> refs_of(const std::vector<std::string>& names) {
    std::vector<RefRecord*> refs;
    for (const std::string& n : names) refs.push_back(rt_var_ref(rt_linear_parse_ref(make(n))));
    return refs;
  }

  // LOCK by `pid` in transaction `tx`, one attempt unless a time-out is given.
  static bool lock(int32_t pid, int form, const std::vector<std::string>& names, int64_t tx = 0,
                   int64_t timeout_ms = 0) {
    const StringStackMark mark;
    const std::vector<RefRecord*> refs = refs_of(names);
    return rt_lock_acquire({pid, tx}, form, refs, timeout_ms);
  }

  // Who holds the name, as the table records it.
  static std::optional<Holder> holder(const std::string& name) {
    const StringStackMark mark;
    LockName key;
    rt_lock_name(*refs_of({name})[0], key);
    LocksMemory& table = rt_lock_table_open();
    const MutexGuard hold(mutex_lock);
    const KeyTreeNode* node = dynmem_tree_find(table.region, *table.root, key.key(), rt_linear_key_order());
    if (node == nullptr) return std::nullopt;
    const LockOwner* owner = rt_lock_owner_of(table, node);
    return Holder{owner->pid, owner->count, rt_lock_owner_tx(*owner)};
  }

  static int32_t holder_pid(const std::string& name) {
    const std::optional<Holder> h = holder(name);
    return h ? h->pid : 0;
  }

  const int32_t me = platform_process_id();
  uint32_t baseline = 0;
};

// A name conflicts with a held name at it, above it or below it, never with a sibling,
// another variable, or a local of the same name.
TEST_F(LockTableTest, ConflictsFollowTheNameHierarchy) {
  const struct {
    const char* held;
    const char* wanted;
    bool taken;
  } cases[] = {
      {"^X(1)", "^X", false},       {"^X(1)", "^X(2)", true},  {"^X(1)", "^X(1,5)", false},
      {"^X(1)", "^X(1)", false},    {"^X", "^X(1)", false},    {"^X", "^X(1,2,3)", false},
      {"^X(1)", "X(1)", true},      {"^X(1)", "^Y(1)", true},  {"X", "X(\"a\")", false},
      {"^X(1,2)", "^X(1)", false},  {"^X(\"a\")", "^X(\"ab\")", true}, {"^X(1)", "^X(10)", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(lock(kOther, lf_add, {c.held}));
    EXPECT_EQ(lock(me, lf_add, {c.wanted}), c.taken) << c.held << " held, " << c.wanted;
    rt_lock_release_process(kOther);
    rt_lock_release_process(me);
    EXPECT_EQ(test::lock_table_bytes_in_use(), baseline) << c.held << " / " << c.wanted;
  }
}

// Holding ^X(1) and ^X(3) does not let a process take ^X over another's ^X(2) that
// sorts between them.
TEST_F(LockTableTest, OwnNamesDoNotHideAnotherOwnerBelow) {
  ASSERT_TRUE(lock(me, lf_add, {"^X(1)", "^X(3)"}));
  ASSERT_TRUE(lock(kOther, lf_add, {"^X(2)"}));
  EXPECT_FALSE(lock(me, lf_add, {"^X"}));
  EXPECT_EQ(holder("^X"), std::nullopt);
  rt_lock_release_process(kOther);
  EXPECT_TRUE(lock(me, lf_add, {"^X"}));
  // Own names above a name do not stand in the way either.
  EXPECT_TRUE(lock(me, lf_add, {"^X(2,7)"}));
  EXPECT_FALSE(lock(kOther, lf_add, {"^X(4)"}));
}

TEST_F(LockTableTest, IncrementalAndDecrementalFormsCount) {
  ASSERT_TRUE(lock(me, lf_add, {"^A"}));
  ASSERT_TRUE(lock(me, lf_add, {"^A", "^A"}));
  EXPECT_EQ(holder("^A")->count, 3);
  lock(me, lf_remove, {"^A"});
  EXPECT_EQ(holder("^A")->count, 2);
  lock(kOther, lf_remove, {"^A", "^A", "^A"});
  EXPECT_EQ(holder("^A")->count, 2) << "another process's decrement changes nothing";
  EXPECT_FALSE(lock(kOther, lf_add, {"^A"}));
  lock(me, lf_remove, {"^A", "^A"});
  EXPECT_EQ(holder("^A"), std::nullopt);
  lock(me, lf_remove, {"^A", "^Nothing"});  // names not held are passed over
  EXPECT_EQ(test::lock_table_bytes_in_use(), baseline);
  EXPECT_TRUE(lock(kOther, lf_add, {"^A"}));
}

// A count at its limit refuses one more LOCK + and undoes the rest of that pass.
TEST_F(LockTableTest, CountLimitRaisesAndTakesNothing) {
  ASSERT_TRUE(lock(me, lf_add, {"^A"}));
  {
    LocksMemory& table = rt_lock_table_open();
    const MutexGuard hold(mutex_lock);
    rt_lock_owner_of(table, dynmem_tree_first(table.region, *table.root))->count = 65534;
  }
  ASSERT_TRUE(lock(me, lf_add, {"^A"}));
  EXPECT_EQ(holder("^A")->count, 65535);
  EXPECT_EQ(raised([&] { lock(me, lf_add, {"^B", "^A"}); }).substr(0, 7), "COMMAND");
  EXPECT_EQ(holder("^A")->count, 65535);
  EXPECT_EQ(holder("^B"), std::nullopt) << "the name taken before in the pass is given back";
  EXPECT_EQ(mutex_table_open()->slots[mutex_lock].owner, 0) << "mutex_lock given back";
}

// The plain form gives up the process's names first, then takes every name or none.
TEST_F(LockTableTest, PlainFormTakesAllOrNothing) {
  ASSERT_TRUE(lock(kOther, lf_add, {"^B"}));
  const uint32_t other_only = test::lock_table_bytes_in_use();
  ASSERT_TRUE(lock(me, lf_add, {"^C", "^C"}));
  EXPECT_FALSE(lock(me, lf_plain, {"^A", "^B"}));
  EXPECT_EQ(holder("^A"), std::nullopt) << "none taken";
  EXPECT_EQ(holder("^C"), std::nullopt) << "earlier names given up first";
  EXPECT_EQ(test::lock_table_bytes_in_use(), other_only);

  rt_lock_release_process(kOther);
  ASSERT_TRUE(lock(me, lf_plain, {"^A", "^B"}));
  EXPECT_EQ(holder_pid("^A"), me);
  EXPECT_EQ(holder_pid("^B"), me);
  ASSERT_TRUE(lock(me, lf_plain, {"^D"}));
  EXPECT_EQ(holder("^A"), std::nullopt);
  EXPECT_EQ(holder("^D")->count, 1);
  ASSERT_TRUE(lock(me, lf_plain, {}));  // argumentless
  EXPECT_EQ(test::lock_table_bytes_in_use(), baseline);
}

// A region without room for the new nodes takes nothing and lets the names be taken
// once room is back.
TEST_F(LockTableTest, FullRegionTakesNothing) {
  ASSERT_TRUE(lock(me, lf_add, {"^A"}));
  LocksMemory& table = rt_lock_table_open();
  std::vector<void*> hogs;
  for (uint32_t size = 1u << 20; size >= 4; size /= 2) {
    const MutexGuard hold(mutex_lock);
    while (void* p = dynmem_alloc(table.region, size)) hogs.push_back(p);
  }
  const uint32_t full = test::lock_table_bytes_in_use();
  EXPECT_FALSE(lock(me, lf_add, {"^A", "^B"}));
  EXPECT_EQ(holder("^A")->count, 1) << "the count taken in the failed pass is given back";
  EXPECT_EQ(holder("^B"), std::nullopt);
  EXPECT_EQ(test::lock_table_bytes_in_use(), full);
  {
    const MutexGuard hold(mutex_lock);
    for (void* p : hogs) dynmem_free(table.region, p);
  }
  EXPECT_TRUE(lock(me, lf_add, {"^A", "^B"}));
  EXPECT_EQ(holder("^A")->count, 2);
}

// Names given up inside a transaction stay held until it ends; its end frees the names
// it took or kept, not the others.
TEST_F(LockTableTest, TransactionKeepsGivenUpNamesUntilItEnds) {
  constexpr int64_t kTx = (int64_t(0x90000001) << 32) | 5;  // a second past 2038
  constexpr int64_t kOtherTx = kTx + 1;
  ASSERT_TRUE(lock(me, lf_add, {"^Before"}));
  ASSERT_TRUE(lock(me, lf_add, {"^Kept"}));
  ASSERT_TRUE(lock(kOther, lf_add, {"^Theirs"}, kOtherTx));
  ASSERT_TRUE(lock(me, lf_add, {"^A", "^B"}, kTx));
  EXPECT_EQ(holder("^A")->tx, kTx);
  lock(me, lf_remove, {"^A", "^Before"}, kTx);
  EXPECT_EQ(holder("^A")->count, 0);
  EXPECT_EQ(holder("^Before")->tx, kTx) << "given up inside: now ends with the transaction";
  EXPECT_FALSE(lock(kOther, lf_add, {"^A"}));
  EXPECT_FALSE(lock(kOther, lf_add, {"^Before"}));
  ASSERT_TRUE(lock(me, lf_add, {"^A"}, kTx));
  EXPECT_EQ(holder("^A")->count, 1);

  rt_lock_release_tx(0);  // no transaction: nothing
  EXPECT_EQ(holder_pid("^Kept"), me);
  rt_lock_release_tx(kTx);
  for (const char* gone : {"^A", "^B", "^Before"}) EXPECT_EQ(holder(gone), std::nullopt) << gone;
  EXPECT_EQ(holder_pid("^Kept"), me);
  EXPECT_EQ(holder_pid("^Theirs"), kOther);

  // The plain form inside a transaction keeps the names given up, too.
  ASSERT_TRUE(lock(me, lf_plain, {"^New"}, kTx));
  EXPECT_EQ(holder("^Kept")->count, 0);
  EXPECT_FALSE(lock(kOther, lf_add, {"^Kept"}));
  rt_lock_release_tx(kTx);
  EXPECT_EQ(holder("^Kept"), std::nullopt);
  EXPECT_EQ(holder("^New"), std::nullopt);
}

TEST_F(LockTableTest, ReleasesByProcessAndByNameKeepOthersLocks) {
  ASSERT_TRUE(lock(me, lf_add, {"^A", "^B(1)", "L"}));
  ASSERT_TRUE(lock(kOther, lf_add, {"^C", "^B(2)"}));
  ASSERT_TRUE(lock(kThird, lf_add, {"^D"}));
  const struct {
    const char* name;
    int32_t by;
    LockReleaseResult result;
    int32_t holder_after;
  } cases[] = {
      {"^C", me, lr_not_owner, kOther},     {"^A", kOther, lr_not_owner, me}, {"^A", me, lr_released, 0},
      {"^A", me, lr_not_locked, 0},         {"^B", me, lr_not_locked, 0},     {"^B(2)", kOther, lr_released, 0},
  };
  for (const auto& c : cases) {
    const StringStackMark mark;
    EXPECT_EQ(rt_lock_release_name(*refs_of({c.name})[0], {c.by, 0}), c.result) << c.name << " by " << c.by;
    EXPECT_EQ(holder_pid(c.name), c.holder_after) << c.name;
  }
  // Inside a transaction the name stays held, count 0, until the transaction ends.
  constexpr int64_t kTx = 77;
  ASSERT_TRUE(lock(me, lf_add, {"^T"}, kTx));
  {
    const StringStackMark mark;
    EXPECT_EQ(rt_lock_release_name(*refs_of({"^T"})[0], {me, kTx}), lr_released);
  }
  ASSERT_NE(holder("^T"), std::nullopt) << "freed before the transaction ended";
  EXPECT_EQ(holder("^T")->count, 0);
  EXPECT_FALSE(lock(kOther, lf_add, {"^T"}));
  rt_lock_release_tx(kTx);
  EXPECT_EQ(holder("^T"), std::nullopt);
  rt_lock_release_process(kOther);
  EXPECT_EQ(holder("^C"), std::nullopt);
  EXPECT_EQ(holder_pid("^B(1)"), me);
  EXPECT_EQ(holder_pid("^D"), kThird);
  rt_lock_release_process(0);  // this process
  EXPECT_EQ(holder("L"), std::nullopt);
  EXPECT_EQ(holder_pid("^D"), kThird);
  EXPECT_TRUE(rt_lock_release_process(kThird));
  EXPECT_EQ(test::lock_table_bytes_in_use(), baseline);
}

// A global's lock name is that of the database it maps to, whatever namespace it is
// named through.
TEST_F(LockTableTest, GlobalNamesComeFromTheMappedDatabase) {
  const struct {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"^%X", "^|\"TEMP\"|%X", true},        {"^|\"SPARE\"|%X(1)", "^%X(1)", true},
      {"^mtempA", "^|\"USER\"|mtempA", true}, {"^X", "^|\"user\"|X", true},
      {"^X", "^|\"TEMP\"|X", false},           {"^X", "X", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(lock(kOther, lf_add, {c.first})) << c.first;
    EXPECT_EQ(lock(me, lf_add, {c.second}), !c.same) << c.first << " / " << c.second;
    rt_lock_release_process(kOther);
    rt_lock_release_process(me);
  }
  set_current_namespace("TEMP");
  ASSERT_TRUE(lock(kOther, lf_add, {"^%X"}));
  set_current_namespace("USER");
  EXPECT_FALSE(lock(me, lf_add, {"^%X"})) << "one lock from two current namespaces";
  EXPECT_EQ(raised([&] { lock(me, lf_add, {"^|\"NOWHERE\"|X"}); }).substr(0, 9), "NAMESPACE");
  EXPECT_EQ(raised([&] { lock(me, lf_add, {"^$JOB(1)"}); }).substr(0, 7), "COMMAND");
}

// A tree whose links lead outside the region is reported and left alone.
TEST_F(LockTableTest, DamagedTreeIsReportedNotFollowed) {
  ASSERT_TRUE(lock(me, lf_add, {"^A"}));
  LocksMemory& table = rt_lock_table_open();
  const int32_t root = *table.root;
  const auto damage = [&](int32_t offset) {
    *table.root = offset;
    EXPECT_FALSE(rt_lock_release_process(kOther)) << offset;
    EXPECT_EQ(raised([] { lock(kOther, lf_plain, {}); }).substr(0, 8), "DATABASE") << offset << " (LOCK)";
    *table.root = root;
  };
  damage(8);                            // the allocator's header
  damage(root + 2);                     // not a block start
  damage(int32_t(table.region.header->size));  // past the end
  KeyTreeNode* node = static_cast<KeyTreeNode*>(dynmem_address(table.region, root));
  node->smaller = root;  // a loop
  EXPECT_FALSE(rt_lock_release_process(kOther));
  node->smaller = kNullOffset;
  const std::string log = read_file(test_installation().home + "kovra.log");
  EXPECT_NE(log.find("Locks of process " + std::to_string(kOther) + " not released: the lock table is damaged"),
            std::string::npos);
  EXPECT_EQ(mutex_table_open()->slots[mutex_lock].owner, 0) << "mutex_lock given back";
  rt_lock_release_process(me);
  EXPECT_EQ(test::lock_table_bytes_in_use(), baseline);
}

// LOCK as M code runs it: $TEST with a time-out, the forms, the argument list.
TEST_F(LockTableTest, CommandSetsTestAndTakesItsArguments) {
  ASSERT_TRUE(lock(kOther, lf_add, {"^Busy"}));
  const struct {
    const char* line;
    const char* written;
  } cases[] = {
      {"L +^A:0 W $T", R"("1")"},
      {"L +^Busy:0 W $T", R"("0")"},
      {"L +^Busy:-5 W $T", R"("0")"},
      {"L +(^New,^Busy):0 W $T", R"("0")"},
      {"L +^A(\"01\",1):\"0\" W $T", R"("1")"},
      {"S I=\"+(^I,^Busy):0\" L @I W $T", R"("0")"},
      {"S I=\"+^I:0\" L @I W $T", R"("1")"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.line), c.written) << c.line;
  EXPECT_EQ(holder("^New"), std::nullopt) << "all or nothing";
  EXPECT_EQ(holder_pid("^A(\"01\",1)"), me);
  EXPECT_EQ(holder("^A(1,1)"), std::nullopt) << "\"01\" stays a string";

  written("L ^P,^Q");
  EXPECT_EQ(holder("^P"), std::nullopt) << "each argument is a LOCK of its own";
  EXPECT_EQ(holder_pid("^Q"), me);
  written("L +(^R,S(\"2\")) L -^Q");
  EXPECT_EQ(holder_pid("S(2)"), me) << "a canonic number string is the number";
  EXPECT_EQ(holder("^Q"), std::nullopt);
  written("L");
  EXPECT_EQ(holder("^R"), std::nullopt);
  EXPECT_EQ(holder_pid("^Busy"), kOther);

  const int64_t start = platform_monotonic_ms();
  EXPECT_EQ(written("L +^Busy:0.3 W $T"), R"("0")");
  EXPECT_GE(platform_monotonic_ms() - start, 290);
}

}  // namespace
}  // namespace kovra::test
