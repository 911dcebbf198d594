// The routine cache manager on a storage instance made in this process: loads and
// stores through ^rOBJ, the slot, page and use-order bookkeeping seen in the shared
// area itself, and other processes (forked) that read, hold slots busy, or die.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/routines/db_rou_mgr.h"
#include "engine/storage/routines/db_rou_mgr_internal.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tests/runtime/global_fixture.h"
#include "tests/support/text.h"
#include "tests/support/waits.h"

namespace kovra {
namespace {

constexpr int32_t kUser = 0;    // the fixture's databases in table order
constexpr int32_t kSystem = 1;  // %SYS

using Bytes = std::vector<uint8_t>;

// An object of `size` bytes whose bytes and stamp words (8, 12, 16) depend on `seed`.
Bytes object(uint32_t seed, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed * 131 + i * 7 + (i >> 8));
  return b;
}

RoutineStamp stamp_of(const Bytes& b) {
  RoutineStamp s;
  std::memcpy(&s.compile_day, b.data() + 8, 4);
  std::memcpy(&s.compile_seconds, b.data() + 12, 4);
  std::memcpy(&s.checksum, b.data() + 16, 4);
  return s;
}

// "KIND module*line" of the M error `f` raises, or "no error".
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const mexception&) {
    return std::string(rt_error_kind_name(rt_error_state().kind)) + " " + rt_error_state().place;
  }
  return "no error";
}

std::string run_folder() {
  std::string folder, error;
  EXPECT_TRUE(platform_run_folder(util_instance_name(), folder, error)) << error;
  return folder;
}

struct RouMgrTest : test::GlobalTest {
  void SetUp() override {
    GlobalTest::SetUp();
    ASSERT_STREQ(db_config_entry(kUser)->name, "USER");
    ASSERT_STREQ(db_config_entry(kSystem)->name, "%SYS");
    cache = &db_rou_cache_open();
    // No journal daemon empties the buffer: the many stores here would fill it.
    rt_name_utils_context().journal_on = 0;
    daemon = std::make_unique<test::FakeExpandDaemon>();
  }
  void TearDown() override {
    for (const pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      platform_liveness_forget(run_folder(), pid);
    }
    daemon.reset();
    db_rou_cache_close();
    GlobalTest::TearDown();
  }

  Bytes load(std::string_view name, int32_t database = kUser) {
    Bytes out;
    const std::optional<RoutineLoad> l = db_rou_load(database, name, out, nullptr);
    EXPECT_TRUE(l.has_value()) << name;
    EXPECT_EQ(l ? l->length : 0u, out.size());
    return out;
  }

  // ^rOBJ(name) written without the cache knowing.
  static void set_global(std::string_view name, const Bytes& b) {
    db_rou_global_write(kUser, name, b);
    test::flush_dirty_pages();
  }

  int32_t word(uint32_t slot, size_t offset) const { return db_rou_slot_word(*cache, slot, offset); }
  std::string slot_name(uint32_t slot) const {
    const uint8_t* at = db_rou_slot(*cache, slot);
    uint16_t n;
    std::memcpy(&n, at + offsetof(RoutineCacheSlot, name_length), 2);
    return std::string(reinterpret_cast<const char*>(at + offsetof(RoutineCacheSlot, name)), n);
  }
  int slot_of(std::string_view name, int32_t database = kUser) const { return db_rou_cache_find(*cache, database, name); }
  int slots_holding(std::string_view name) const {
    int n = 0;
    for (uint32_t s = 0; s < cache->layout.slots; ++s)
      if (word(s, offsetof(RoutineCacheSlot, in_use)) == 1 && slot_name(s) == name) ++n;
    return n;
  }
  int pages_of(uint32_t slot) const {
    int n = 0;
    for (int k = 0; k < kRouSlotPages; ++k) n += db_rou_page_of(*cache, slot, k) >= 0 ? 1 : 0;
    return n;
  }
  bool bit(uint32_t page) const { return (cache->base[cache->layout.bitmap + page / 8] >> (page % 8)) & 1; }
  int bits_set() const {
    int n = 0;
    for (uint32_t p = 0; p < cache->layout.bitmap_bytes * 8; ++p) n += bit(p) ? 1 : 0;
    return n;
  }
  // The names in the use order, most recently used first.
  std::vector<std::string> use_order() const {
    std::vector<std::string> names;
    const int32_t count = db_rou_word(cache->base + cache->layout.count);
    for (int32_t i = 0; i < count; ++i) names.push_back(slot_name(uint32_t(db_rou_word(cache->base + cache->layout.order + 4 * i))));
    return names;
  }
  void mark_busy(uint32_t slot, int32_t owner) {
    db_rou_set_slot_word(*cache, slot, offsetof(RoutineCacheSlot, busy_owner), owner);
    db_rou_set_slot_word(*cache, slot, offsetof(RoutineCacheSlot, busy), 1);
  }

  // Everything the slots, the page lists, the bitmap and the use order must agree on;
  // empty when they do.
  std::string inconsistencies() const {
    const RoutineCacheLayout& l = cache->layout;
    std::string faults;
    std::set<int32_t> pages_in_lists;
    uint32_t in_use = 0;
    for (uint32_t s = 0; s < l.slots; ++s) {
      if (word(s, offsetof(RoutineCacheSlot, busy)) != 0) faults += "slot " + std::to_string(s) + " busy; ";
      if (word(s, offsetof(RoutineCacheSlot, in_use)) != 1) continue;
      ++in_use;
      const int32_t length = word(s, offsetof(RoutineCacheSlot, length));
      const int needed = (length + 1023) / 1024;
      for (int k = 0; k < kRouSlotPages; ++k) {
        const int32_t p = db_rou_page_of(*cache, s, k);
        if ((k < needed) != (p >= 0)) faults += "slot " + std::to_string(s) + " page list; ";
        if (p < 0) continue;
        if (uint32_t(p) >= l.pages) faults += "page " + std::to_string(p) + " is no page; ";
        if (!pages_in_lists.insert(p).second) faults += "page " + std::to_string(p) + " twice; ";
        if (!bit(uint32_t(p))) faults += "page " + std::to_string(p) + " not marked; ";
      }
    }
    if (bits_set() != int(pages_in_lists.size())) faults += "bits " + std::to_string(bits_set()) + " for " + std::to_string(pages_in_lists.size()) + " pages; ";
    for (uint32_t p = l.pages; p < l.bitmap_bytes * 8; ++p)
      if (bit(p)) faults += "bit " + std::to_string(p) + " beyond the pages; ";
    const std::vector<std::string> order = use_order();
    if (order.size() != in_use) faults += "order holds " + std::to_string(order.size()) + " of " + std::to_string(in_use) + "; ";
    for (int i = 0; i < kRouReaders; ++i)
      if (db_rou_word(cache->base + l.readers + 4 * i) != 0) faults += "reader entry " + std::to_string(i) + "; ";
    return faults;
  }

  // A process of the instance that runs `work` (with its own mutex owner id and its
  // liveness lock) and then waits to be killed.
  pid_t child(const std::function<void()>& work) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      mutex_table_close();
      mutex_table_open();
      if (!platform_liveness_hold(run_folder())) _exit(3);
      work();
      const char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(4);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the child did not get ready";
    close(ready[0]);
    children.push_back(pid);
    return pid;
  }
  // A process that loads the routine and exits 0 when it got `expected`.
  pid_t loader(std::string_view name, const Bytes& expected) {
    const pid_t pid = fork();
    if (pid == 0) {
      mutex_table_close();
      mutex_table_open();
      if (!platform_liveness_hold(run_folder())) _exit(3);
      try {
        _exit(load(name) == expected ? 0 : 1);
      } catch (...) {
        _exit(2);
      }
    }
    return pid;
  }
  void kill_child(pid_t pid) {
    kill(pid, SIGKILL);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
    children.erase(std::find(children.begin(), children.end(), pid));
    platform_liveness_forget(run_folder(), pid);
  }

  // A store, with the data file grown and the pages written as the daemons would.
  static void store(std::string_view name, const Bytes& b, int32_t database = kUser) {
    db_rou_store(database, name, b);
    test::flush_dirty_pages();
  }

  const RoutineCache* cache = nullptr;
  std::unique_ptr<test::FakeExpandDaemon> daemon;
  std::vector<pid_t> children;
};

// Many routines of many sizes, stored and loaded until the cache has turned over
// several times: pages stay within the 938 real ones (the bitmap has 1024 bits), every
// page belongs to one slot, and each cached routine reads back as it was stored.
TEST_F(RouMgrTest, FillingTheCacheKeepsPagesSlotsAndBitmapInStep) {
  ASSERT_EQ(cache->layout.slots, 469u);
  ASSERT_EQ(cache->layout.pages, 938u);
  ASSERT_EQ(cache->layout.bitmap_bytes * 8, 1024u);
  std::map<std::string, Bytes> stored;
  uint32_t lcg = 12345;
  const auto next = [&lcg] { return (lcg = lcg * 1103515245 + 12345) >> 8; };
  for (uint32_t i = 0; i < 900; ++i) {
    // Mostly small routines, every fourth large: both slots and pages run out.
    const size_t size = i % 4 == 3 ? 8192 + next() % 24576 : 20 + next() % 2100;
    const std::string name = "R" + std::to_string(next() % 700);
    stored[name] = object(i, size);
    store(name, stored[name]);
    if (i % 5 == 0) {
      const auto& [old_name, old_bytes] = *stored.begin();
      EXPECT_EQ(load(old_name), old_bytes) << old_name;
    }
    const std::string faults = inconsistencies();
    ASSERT_EQ(faults, "") << "after store " << i << " of " << size << " bytes";
  }
  EXPECT_GE(bits_set(), 900) << "the pages have been filled";
  for (const auto& [name, bytes] : stored) ASSERT_EQ(load(name), bytes) << name;
  EXPECT_EQ(inconsistencies(), "");
}

TEST_F(RouMgrTest, ObjectsTakeOnePagePerStartedKilobyte) {
  struct Case {
    size_t size;
    int pages;
  };
  const Case cases[] = {{1, 1}, {1024, 1}, {1025, 2}, {2048, 2}, {32767, 32}};
  int total = 0;
  for (const Case& c : cases) {
    const std::string name = "P" + std::to_string(c.size);
    const Bytes b = object(uint32_t(c.size), c.size);
    db_rou_store(kUser, name, b);
    const int slot = slot_of(name);
    ASSERT_GE(slot, 0) << name;
    EXPECT_EQ(pages_of(uint32_t(slot)), c.pages) << name;
    total += c.pages;
    EXPECT_EQ(bits_set(), total) << name;
    EXPECT_EQ(load(name), b) << name;
  }
  EXPECT_EQ(inconsistencies(), "");
}

// A miss reads ^rOBJ once and counts it; the next load is a copy from the cache.
TEST_F(RouMgrTest, SecondLoadIsAHit) {
  const Bytes a = object(1, 3000);
  set_global("A", a);
  const int32_t before = counter(stat_routines_read);
  EXPECT_EQ(load("A"), a);
  EXPECT_EQ(counter(stat_routines_read), before + 1);
  EXPECT_EQ(load("A"), a);
  EXPECT_EQ(load("A"), a);
  EXPECT_EQ(counter(stat_routines_read), before + 1) << "hits do not read the global";
  EXPECT_EQ(slots_holding("A"), 1);
}

TEST_F(RouMgrTest, MatchingStampCopiesNothing) {
  const Bytes a = object(2, 1500);
  db_rou_store(kUser, "A", a);
  const RoutineStamp same = stamp_of(a);
  struct Case {
    const char* what;
    RoutineStamp stamp;
    bool copied;
  };
  RoutineStamp day = same, seconds = same, checksum = same;
  ++day.compile_day;
  ++seconds.compile_seconds;
  ++checksum.checksum;
  const Case cases[] = {{"equal", same, false}, {"day", day, true}, {"seconds", seconds, true}, {"checksum", checksum, true}};
  for (const Case& c : cases) {
    Bytes out(7, 0xAB);
    const std::optional<RoutineLoad> l = db_rou_load(kUser, "A", out, &c.stamp);
    ASSERT_TRUE(l.has_value()) << c.what;
    EXPECT_EQ(l->length, a.size()) << c.what;
    EXPECT_EQ(l->copied, c.copied) << c.what;
    EXPECT_EQ(out, c.copied ? a : Bytes(7, 0xAB)) << c.what;
  }
  // On a miss the stamp is compared with the object just read.
  set_global("B", object(3, 600));
  Bytes out;
  const RoutineStamp b_stamp = stamp_of(object(3, 600));
  const std::optional<RoutineLoad> b = db_rou_load(kUser, "B", out, &b_stamp);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->copied);
  EXPECT_TRUE(out.empty());
}

// A store writes the global of its database, replaces the cached copy without a global
// read, and leaves the naked indicator alone.
TEST_F(RouMgrTest, StoreReplacesTheGlobalAndTheCachedCopy) {
  ASSERT_EQ(run("S ^X(1)=1").error, "");
  const Bytes v1 = object(4, 2500), v2 = object(5, 900);
  db_rou_store(kUser, "A", v1);
  EXPECT_EQ(load("A"), v1);
  const int32_t before = counter(stat_routines_read);
  db_rou_store(kUser, "A", v2);
  EXPECT_EQ(load("A"), v2);
  EXPECT_EQ(counter(stat_routines_read), before);
  EXPECT_EQ(slots_holding("A"), 1);
  EXPECT_EQ(bits_set(), 1) << "the old copy's pages are free again";

  db_rou_store(kSystem, "S", v1);
  EXPECT_EQ(load("S", kSystem), v1);
  EXPECT_EQ(screen("W $R"), "^X(1)");
  EXPECT_EQ(screen("W $D(^rOBJ(\"A\")),$D(^|\"%SYS\"|rOBJ(\"S\")),$D(^rOBJ(\"S\"))"), "110");
  EXPECT_EQ(slot_of("S", kUser), -1) << "the same name in another database is another routine";
}

// The store of an object compiled again replaces only an earlier build's object: one of
// this build or a later one stored first, or no object at all, is left as it was.
TEST_F(RouMgrTest, StoreOverOlderReplacesOnlyAnEarlierBuildsObject) {
  const auto with_version = [](uint32_t seed, uint32_t version) {
    Bytes b = object(seed, 700);
    kvr_store_u32(b.data() + rh_magic, kRoutineMagic);
    kvr_store_u32(b.data() + rh_version, version);
    return b;
  };
  const Bytes renewed = with_version(11, kRoutineVersion);
  const struct {
    const char* what;
    std::optional<Bytes> held;
    bool stored;
  } cases[] = {
      {"earlier build", with_version(12, kRoutineVersion - 1), true},
      {"this build", with_version(13, kRoutineVersion), false},
      {"later build", with_version(14, kRoutineVersion + 1), false},
      {"no magic", object(15, 700), false},
      {"no object", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db_rou_invalidate(kUser, "A");
    ASSERT_EQ(run("K ^rOBJ(\"A\")").error, "");
    if (c.held) {
      set_global("A", *c.held);
      ASSERT_EQ(load("A"), *c.held) << "the cache holds the old copy";
    }
    EXPECT_EQ(db_rou_store_over_older(kUser, "A", renewed), c.stored);
    if (c.stored) {
      EXPECT_EQ(load("A"), renewed) << "the cache's copy replaced";
    } else if (c.held) {
      EXPECT_EQ(load("A"), *c.held);
    } else {
      EXPECT_EQ(screen("W $D(^rOBJ(\"A\"))"), "0");
    }
  }
}

TEST_F(RouMgrTest, InvalidateDropsOneRoutineOrADatabasesRoutines) {
  for (const char* name : {"A", "B"}) {
    db_rou_store(kUser, name, object(6, 1200));
    db_rou_store(kSystem, name, object(7, 1200));
  }
  db_rou_invalidate(kUser, "A");
  EXPECT_EQ(slot_of("A", kUser), -1);
  EXPECT_GE(slot_of("B", kUser), 0);
  EXPECT_GE(slot_of("A", kSystem), 0);
  db_rou_invalidate(kUser, "");
  EXPECT_EQ(slot_of("B", kUser), -1);
  EXPECT_GE(slot_of("A", kSystem), 0);
  EXPECT_GE(slot_of("B", kSystem), 0);
  EXPECT_EQ(bits_set(), 4);
  EXPECT_EQ(inconsistencies(), "");
  const int32_t before = counter(stat_routines_read);
  EXPECT_EQ(load("A"), object(6, 1200)) << "the global keeps the object";
  EXPECT_EQ(counter(stat_routines_read), before + 1);
}

TEST_F(RouMgrTest, UseOrderPutsTheTouchedRoutineFirst) {
  for (const char* name : {"C", "B", "A"}) db_rou_store(kUser, name, object(8, 100));
  EXPECT_EQ(use_order(), (std::vector<std::string>{"A", "B", "C"}));
  load("C");
  EXPECT_EQ(use_order(), (std::vector<std::string>{"C", "A", "B"}));
  load("C");
  EXPECT_EQ(use_order(), (std::vector<std::string>{"C", "A", "B"}));
  load("B");
  EXPECT_EQ(use_order(), (std::vector<std::string>{"B", "C", "A"}));
}

// With every slot in use, a new routine takes the place of the least recently used
// one that is not busy.
TEST_F(RouMgrTest, FullCacheEvictsTheLeastRecentlyUsed) {
  const uint32_t n = cache->layout.slots;
  for (uint32_t i = 0; i < n; ++i) store("R" + std::to_string(i), object(i, 50));
  ASSERT_EQ(use_order().back(), "R0");
  load("R0");  // R1 is now the least recently used
  const pid_t holder = child([] {});
  mark_busy(uint32_t(slot_of("R1")), holder);  // a live process copies R1

  db_rou_store(kUser, "NEW1", object(9, 50));
  EXPECT_GE(slot_of("R1"), 0) << "a busy slot stays";
  EXPECT_EQ(slot_of("R2"), -1) << "the next least recently used goes";
  set_global("NEW2", object(10, 50));
  EXPECT_EQ(load("NEW2"), object(10, 50));
  EXPECT_EQ(slot_of("R3"), -1);
  EXPECT_GE(slot_of("R0"), 0);
  EXPECT_EQ(use_order().front(), "NEW2");
  EXPECT_EQ(use_order().size(), n);
}

// DATABASE when busy slots leave no room, with nothing half made left behind; once the
// holder is gone, its marks no longer count.
TEST_F(RouMgrTest, NoRoomWhileEverythingIsBusyRaisesDatabase) {
  struct Case {
    const char* what;
    uint32_t routines;  // stored and then held busy
    size_t size;
    size_t new_size;
    const char* error;
  };
  const Case cases[] = {
      {"every slot busy", 469, 50, 50, "DATABASE db_rou_mgr*1186"},
      {"the pages busy", 29, 32767, 32767, "DATABASE db_rou_mgr*1233"},
  };
  for (const Case& c : cases) {
    db_rou_invalidate(kUser, "");
    for (uint32_t i = 0; i < c.routines; ++i) store(test::cat({"R", std::to_string(i)}), object(i, c.size));
    const pid_t holder = child([] {});
    for (uint32_t i = 0; i < c.routines; ++i) mark_busy(uint32_t(slot_of(test::cat({"R", std::to_string(i)}))), holder);
    const int bits = bits_set();
    set_global("NEW", object(11, c.new_size));
    EXPECT_EQ(error_of([&] { load("NEW"); }), c.error) << c.what;
    EXPECT_EQ(bits_set(), bits) << c.what << ": the pages taken for it are free again";
    EXPECT_EQ(slot_of("NEW"), -1) << c.what;

    kill_child(holder);
    EXPECT_EQ(load("NEW"), object(11, c.new_size)) << c.what;
    EXPECT_EQ(inconsistencies(), "") << c.what;
  }
}

TEST_F(RouMgrTest, MissingRoutinesAndBadArguments) {
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* error;
  };
  Bytes out;
  const Case cases[] = {
      {"empty name", [&] { (void)db_rou_load(kUser, "", out, nullptr); }, "NOROUTINE db_rou_mgr*397"},
      {"no database", [&] { (void)db_rou_load(9, "A", out, nullptr); }, "NAMESPACE db_rou_mgr*"},
      {"object too long", [&] { db_rou_store(kUser, "A", Bytes(32768)); }, "MAXOBJCODE db_rou_mgr*"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of(c.call);
    EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error) << c.what;
  }
  // A routine that is not there is an answer, not an error: nothing is recorded.
  const uint64_t errors = rt_error_state().count;
  EXPECT_FALSE(db_rou_load(kUser, "NONE", out, nullptr).has_value());
  EXPECT_FALSE(db_rou_load(kUser, std::string(40, 'N'), out, nullptr).has_value()) << "a name too long for a slot";
  EXPECT_EQ(rt_error_state().count, errors);
  EXPECT_EQ(inconsistencies(), "") << "a failed load leaves no reader entry and no writer";
  EXPECT_EQ(mutex_table_open()->slots[mutex_routine_writer].owner, 0);
  EXPECT_EQ(mutex_table_open()->slots[mutex_routine_common].owner, 0);
}

// A name too long for a slot still loads, from the global each time.
TEST_F(RouMgrTest, LongNamesBypassTheCache) {
  const std::string name(40, 'L');
  const Bytes b = object(12, 5000);
  db_rou_store(kUser, name, b);
  const int32_t before = counter(stat_routines_read);
  EXPECT_EQ(load(name), b);
  EXPECT_EQ(load(name), b);
  EXPECT_EQ(counter(stat_routines_read), before + 2);
  EXPECT_EQ(bits_set(), 0);
}

// Two processes that miss the same routine at once: the second writer finds what the
// first cached, so the routine is read and cached once.
TEST_F(RouMgrTest, SimultaneousMissesCacheTheRoutineOnce) {
  const Bytes a = object(13, 4000);
  set_global("A", a);
  const pid_t reader = child([] { db_rou_reader_enter(); });  // holds both writers back
  const int32_t before = counter(stat_routines_read);
  const pid_t first = loader("A", a), second = loader("A", a);
  platform_sleep_ms(300);
  for (const pid_t pid : {first, second}) EXPECT_FALSE(platform_reap_child(pid).exited) << "waits for the reader";
  kill_child(reader);
  for (const pid_t pid : {first, second}) EXPECT_TRUE(platform_wait_child(pid, test::kHangMs).success());
  EXPECT_EQ(slots_holding("A"), 1);
  EXPECT_EQ(counter(stat_routines_read), before + 1);
  EXPECT_EQ(inconsistencies(), "");
}

// A process killed while registered as a reader or while it held a slot busy: others
// wait for it while it lives and go on once it is gone, without any clean-up.
TEST_F(RouMgrTest, WritersAndReadersSkipWhatDeadProcessesLeft) {
  struct Case {
    const char* what;
    bool reader;  // the child registers as a reader
    bool busy;    // the child marks A's slot busy
    bool store;   // the blocked call: a store of B (writer), else a load of A
  };
  const Case cases[] = {
      {"reader entry, store", true, false, true},
      {"busy slot, load", false, true, false},
      {"both, load", true, true, false},
  };
  const Bytes a = object(14, 2000), b = object(15, 700);
  for (const Case& c : cases) {
    db_rou_store(kUser, "A", a);
    const uint32_t slot = uint32_t(slot_of("A"));
    const pid_t holder = child([&] {
      if (c.reader) db_rou_reader_enter();
      if (c.busy) mark_busy(slot, int32_t(getpid()));
    });
    std::atomic<bool> done{false};
    std::thread blocked([&] {
      if (c.store)
        db_rou_store(kUser, "B", b);
      else
        EXPECT_EQ(load("A"), a) << c.what;
      done = true;
    });
    platform_sleep_ms(200);
    EXPECT_FALSE(done) << c.what << ": waits while the holder lives";
    kill_child(holder);
    blocked.join();
    EXPECT_EQ(inconsistencies(), "") << c.what;
  }
}

// The clean-up of a dead process takes away its reader entry and drops the slots it
// held busy, even where the liveness test cannot see it is gone.
TEST_F(RouMgrTest, ClearProcessRemovesTheEntryAndTheBusySlots) {
  db_rou_store(kUser, "A", object(16, 3000));
  db_rou_store(kUser, "B", object(17, 3000));
  const uint32_t slot = uint32_t(slot_of("A"));
  const pid_t holder = child([&] {
    db_rou_reader_enter();
    mark_busy(slot, int32_t(getpid()));
  });
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  children.clear();
  // A live process that took over the id keeps the liveness file locked: only the
  // clean-up, which knows the id is dead, may take the marks away.
  const int fd = platform_lock_file_hold(run_folder() + "/proc." + std::to_string(holder));
  ASSERT_GE(fd, 0);
  db_rou_clear_process(holder);
  close(fd);
  platform_liveness_forget(run_folder(), holder);
  EXPECT_EQ(slot_of("A"), -1);
  EXPECT_GE(slot_of("B"), 0);
  EXPECT_EQ(bits_set(), 3);
  EXPECT_EQ(inconsistencies(), "");
  EXPECT_EQ(load("A"), object(16, 3000));
}

}  // namespace
}  // namespace kovra
