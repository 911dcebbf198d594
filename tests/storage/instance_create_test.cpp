/*
 * These tests create and destroy the storage engine's shared-memory instance and check, from
 * outside the creation code, which named objects exist, how large they are and which bytes they
 * hold. The helpers open each object by name, so the checks see what another process would see.
 * Fixture tests create the instance in this process, while the InstanceHolder tests have a child
 * process own it, so that refusal, orderly exit and killing can be observed. The instance lock
 * file ties the cases together: it is held while objects are made, and a held lock is what
 * separates a live instance from leftovers.
 */
#include "engine/storage/shared/db_instance_create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/shared/db_lock_table.h"
#include "engine/storage/routines/db_rou_cache.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_mutex.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "tests/support/dynmem_check.h"
#include "tests/support/instance_holder.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {
namespace {

// Every shared memory of an instance, in creation order, by the name creation reports.
const std::vector<std::pair<std::string, const char*>> kObjects = {
    {"ServerBlock", kShmServerBlock},       {"MutexTable", kShmMutexTable},
    {"JobTable", kShmJobTable},             {"DatabaseTable", kShmDatabaseTable},
    {"EventSlotTable", kShmEventSlots},     {"StatisticsBlock", kShmStatistics},
    {"BufferPool", kShmBufferPages},        {"JournalBuffer", kShmJournalBuffer},
    {"LockTable", kShmLockTable},           {"RoutineCache", kShmRoutineCache},
    {"GlobalRootCache", kShmGlobalRootCache},
};

// The size of the object when it exists, -1 when not.
int64_t object_size(const char* format) {
  char name[kObjectNameLimit];
  shm_object_name(name, format);
  ShmRegion region;
  // Asking for 1 byte is enough to probe for existence, because the size returned comes from fstat
  // on the descriptor and not from the length requested here.
  if (!platform_shm_open(name, 1, ShmOpen::attach_only, region)) return -1;
  struct stat st {};
  const int64_t size = fstat(region.fd, &st) == 0 ? int64_t(st.st_size) : -1;
  platform_shm_close(region);
  return size;
}

// Lists the objects found in kObjects order, then the buffer pool's other two areas. Those two are
// listed by their format because creation reports the pool as a single step, so a complete
// instance gives 11 + 2 = 13 entries.
std::vector<std::string> existing_objects() {
  std::vector<std::string> names;
  for (const auto& [name, format] : kObjects)
    if (object_size(format) >= 0) names.push_back(name);
  for (const char* format : {kShmBufferDescriptors, kShmBufferOrder})
    if (object_size(format) >= 0) names.push_back(format);
  return names;
}

// The check is non-fatal because gtest's ASSERT macros cannot be used in a function that returns a
// value; the path is returned even when the lookup fails.
std::string instance_lock_path() {
  std::string folder, error;
  EXPECT_TRUE(platform_run_folder(util_instance_name(), folder, error)) << error;
  return folder + "/instance.lock";
}

// A copy of the named object's bytes, as a process attaching to it sees them.
std::vector<uint8_t> object_bytes(const char* format) {
  // The real size is looked up first so that the mapping covers the whole object. An absent, empty
  // or unmappable object gives an empty vector, which is why callers assert the size before
  // reading any bytes.
  const int64_t size = object_size(format);
  if (size <= 0) return {};
  char name[kObjectNameLimit];
  shm_object_name(name, format);
  ShmRegion region;
  if (!platform_shm_open(name, size_t(size), ShmOpen::attach_only, region) || !region.view) return {};
  const auto* bytes = static_cast<const uint8_t*>(region.view);
  std::vector<uint8_t> copy(bytes, bytes + size);
  platform_shm_close(region);
  return copy;
}

// Writes the default database configuration before each test and destroys the instance afterwards
// if one is still up. created_ carries that state: it is set only after creation succeeded, so a
// failed create is not followed by a destroy.
class InstanceCreate : public ::testing::Test {
 protected:
  void SetUp() override { test::storage_write_databases({}); }
  void TearDown() override {
    if (created_) db_instance_destroy();
  }
  void create() {
    ASSERT_TRUE(db_instance_create());
    created_ = true;
  }
  void destroy() {
    db_instance_destroy();
    created_ = false;
  }
  bool created_ = false;
};

TEST_F(InstanceCreate, MakesEachObjectInOrderWhileHoldingTheLock) {
  std::vector<std::string> steps;
  ASSERT_TRUE(db_instance_create([&](std::string_view object) {
    steps.emplace_back(object);
    EXPECT_TRUE(platform_lock_file_held(instance_lock_path())) << object;
    // This object and the ones before it exist; none of the later ones does yet.
    for (size_t i = 0; i < kObjects.size(); ++i) {
      // steps already contains the current object, so at "MutexTable" its size is 2: indexes 0 and
      // 1 must exist and 2 to 10 must not. This also shows that the callback runs after the object
      // is made.
      const bool made = i < steps.size();
      EXPECT_EQ(object_size(kObjects[i].second) >= 0, made) << kObjects[i].first << " at step " << object;
    }
  }));
  // This test calls db_instance_create directly to pass its callback, so it has to set the flag
  // itself for TearDown to clean up if a later check fails.
  created_ = true;
  std::vector<std::string> expected;
  for (const auto& object : kObjects) expected.push_back(object.first);
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(existing_objects().size(), kObjects.size() + 2) << "with the pool's three areas";
  EXPECT_EQ(db_instance_start_phase(), start_phase_none) << "a new block accepts no -init yet";
  // The phase is read back from the block itself, which shows that the setter writes to shared
  // memory.
  db_instance_set_start_phase(start_phase_starting);
  EXPECT_EQ(shm_server_block_held()->start_phase, start_phase_starting);

  destroy();
  EXPECT_EQ(existing_objects(), std::vector<std::string>{}) << "every name removed at teardown";
  EXPECT_FALSE(platform_lock_file_held(instance_lock_path()));
  EXPECT_EQ(db_instance_start_phase(), start_phase_none) << "no block held any more";
  create();  // and the instance can be made again
}

TEST_F(InstanceCreate, AFailedStepLeavesNothingAndFreesTheLock) {
  // Each kovra.ini written below starts with this section, so the cases differ only in the setting
  // meant to fail.
  const std::string server = "[Server]\r\nInstallName=" + test::test_installation().instance + "\r\n";
  // Because "blocker" is a regular file, the directory blocker/journal cannot be made beneath it.
  test::write_home_file("blocker", "a file where the journal folder's parent should be");
  struct Case {
    const char* name;
    std::string kovra_ini;
    std::string kovradb_ini;  // empty: the databases of the fixture
    std::vector<std::string> steps;
  };
  // The cases fail at different depths: the first before any object is reported, the second after
  // ServerBlock, so there is already an object to remove when the exception leaves.
  const Case cases[] = {
      // kovradb.ini is read, and its files claimed, before anything is made.
      {"no ROOT", server, "[USER]\r\nSizeLimit=0\r\n", {}},
      {"journal folder not made", server + "[Journal]\r\nJournalDir=blocker/journal\r\n", "", {"ServerBlock"}},
  };
  for (const Case& c : cases) {
    test::write_home_file("kovra.ini", c.kovra_ini);
    // The database file is rewritten on each pass, otherwise the second case would still fail on
    // the first one's missing ROOT.
    if (c.kovradb_ini.empty()) test::storage_write_databases({});
    else test::write_home_file(kDatabaseConfigFile, c.kovradb_ini);
    std::vector<std::string> steps;
    EXPECT_THROW(db_instance_create([&](std::string_view object) { steps.emplace_back(object); }), exception)
        << c.name;
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(existing_objects(), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(platform_lock_file_held(instance_lock_path())) << c.name;
  }

  // With good settings restored, creation must succeed in the same process that just failed twice.
  test::write_home_file("kovra.ini", server);
  test::storage_write_databases({});
  create();
}

TEST_F(InstanceCreate, JobTableHasOneFreeEntryPerProcess) {
  create();
  const int32_t limit = shm_server_block_held()->process_limit;
  ASSERT_GT(limit, 0);
  EXPECT_EQ(object_size(kShmJobTable), int64_t(limit) * int64_t(sizeof(JobEntry)));
  const std::vector<uint8_t> bytes = object_bytes(kShmJobTable);
  ASSERT_EQ(bytes.size(), size_t(limit) * sizeof(JobEntry));
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), uint8_t(0xFF)), std::ptrdiff_t(bytes.size()))
      << "every entry free: pid -1 and every other field all ones";
  const JobEntry* entries = rt_job_table_open();
  EXPECT_EQ(entries[0].pid, kJobEntryFree);
  // Reading the last entry checks that the opened table spans all entries up to the process limit.
  EXPECT_EQ(entries[limit - 1].pid, kJobEntryFree);
}

TEST_F(InstanceCreate, LockTableIsAnEmptyTreeOverAFormattedRegion) {
  create();
  const uint32_t size = uint32_t(shm_server_block_held()->lock_area_size) + kLockTableExtra;
  EXPECT_EQ(object_size(kShmLockTable), int64_t(size));
  const std::vector<uint8_t> bytes = object_bytes(kShmLockTable);
  ASSERT_EQ(bytes.size(), size);
  int32_t root;
  // The object begins with the tree's root offset, and the allocator area follows it. The same
  // value is compared with kNullOffset below.
  std::memcpy(&root, bytes.data(), sizeof root);
  EXPECT_EQ(root, 0x7FFFFFFF) << "no lock held";

  // Another process attaching sees one empty allocator area from offset 4.
  std::vector<uint8_t> copy = bytes;
  // Attaching to a private copy places the area at a different address, so the checks pass only if
  // its contents do not depend on where it is mapped.
  SharedDynMem region;
  dynmem_attach_region(region, copy.data() + kLockRegionOffset);
  EXPECT_EQ(region.header->size, size - kLockRegionOffset);
  EXPECT_EQ(region.header->in_use, 0u);
  std::string why;
  DynMemCensus census;
  ASSERT_TRUE(dynmem_check(region, why, &census)) << why;
  EXPECT_EQ(census.used_blocks, 0u);
  // A single free block means the area has not been split by an allocation.
  EXPECT_EQ(census.free_blocks, 1u);

  LocksMemory& locks = rt_lock_table_open();
  EXPECT_EQ(*locks.root, kNullOffset);
  EXPECT_EQ(locks.region.base, locks.view + kLockRegionOffset);
  EXPECT_EQ(mutex_table_open()->slots[mutex_lock].owner, 0) << "opening takes no lock";
  // This comes last because it changes the live region, which would spoil the emptiness checks
  // above.
  EXPECT_NE(dynmem_alloc(locks.region, sizeof(LockOwner)), nullptr)
      << "the region serves allocations";
}

TEST_F(InstanceCreate, RoutineCacheIsLaidOutFromItsSettingAndEmpty) {
  create();
  const uint32_t setting = uint32_t(shm_server_block_held()->routine_cache);
  ASSERT_EQ(setting, 1u << 20) << "the default RoutineCache";
  const RoutineCache& cache = db_rou_cache_open();
  const RoutineCacheLayout& l = cache.layout;
  EXPECT_EQ(l.slots, 469u);
  EXPECT_EQ(l.pages, 938u);
  const uint32_t n = l.slots;
  // Each slot takes 2048 bytes of page data, a 182-byte descriptor and a 4-byte order entry, 2234
  // in total; the 4-byte count and 128 bytes of readers make the fixed 132. With 469 slots and a
  // 128-byte bitmap the size is 128 + 1047746 + 132 = 1048006, which is 570 bytes under the 1 MB
  // setting.
  EXPECT_EQ(l.bitmap, 2048 * n);
  EXPECT_EQ(l.bitmap_bytes, setting / 8192);
  EXPECT_EQ(l.descriptors, l.bitmap + l.bitmap_bytes);
  EXPECT_EQ(l.count, l.descriptors + 182 * n);
  EXPECT_EQ(l.order, l.count + 4);
  EXPECT_EQ(l.readers, l.order + 4 * n);
  EXPECT_EQ(l.size, setting / 8192 + 2234 * n + 132);
  EXPECT_EQ(l.readers + 128, l.size);
  EXPECT_EQ(object_size(kShmRoutineCache), int64_t(l.size));

  const std::vector<uint8_t> bytes = object_bytes(kShmRoutineCache);
  ASSERT_EQ(bytes.size(), l.size);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), uint8_t(0)), std::ptrdiff_t(l.size))
      << "no page, slot or reader in use, count 0";
}

TEST(RoutineCacheLayout, FollowsTheSetting) {
  struct Case {
    uint32_t mb;
  };
  for (const Case c : {Case{1}, Case{3}, Case{64}}) {
    const uint32_t bytes = c.mb << 20;
    const RoutineCacheLayout l = db_rou_cache_layout(bytes);
    EXPECT_EQ(l.pages, 2 * l.slots) << c.mb;
    // One bitmap byte per 8192 bytes of setting gives 128 bytes at 1 MB, or 1024 bits for 938
    // pages.
    EXPECT_GE(l.bitmap_bytes * 8, l.pages) << c.mb << " MB: the bitmap covers every page";
    EXPECT_EQ(l.size, bytes / 8192 + 2234 * l.slots + 132) << c.mb;
  }
}

TEST(InstanceHolder, ASecondCreatorIsRefusedWhileTheHolderRuns) {
  test::InstanceHolder holder;
  // Refusal is a false return, unlike the configuration failures above, which throw.
  EXPECT_FALSE(db_instance_create());
  EXPECT_EQ(existing_objects().size(), kObjects.size() + 2) << "the refused creator removed nothing";
  ASSERT_TRUE(shm_attach_server_block()) << "the holder's instance is up";
  EXPECT_EQ(shm_server_block_held()->start_phase, start_phase_starting) << "ready for -init";
  // The block attached for the check is released before this process creates an instance of its
  // own.
  shm_server_block_close();

  EXPECT_TRUE(holder.stop().success());
  ASSERT_TRUE(db_instance_create()) << "free once the holder is gone";
  db_instance_destroy();
}

TEST(InstanceHolder, StoppedOrTerminatedItLeavesNothingBehind) {
  struct Case {
    const char* how;
    // Lambdas without captures convert to plain function pointers, so each case can carry its own
    // way of ending the holder.
    ChildExit (*end)(test::InstanceHolder&);
  };
  const Case cases[] = {
      {"stdin closed", [](test::InstanceHolder& h) { return h.stop(); }},
      {"SIGTERM", [](test::InstanceHolder& h) { return h.terminate(); }},
  };
  for (const Case& c : cases) {
    test::StorageOptions options;
    options.pages = 24;
    test::InstanceHolder holder(options);
    ASSERT_TRUE(shm_attach_server_block()) << c.how;
    // Reading back the 24 set above shows that the options reached the child's instance.
    EXPECT_EQ(shm_server_block_held()->buffer_count, 24) << c.how;
    EXPECT_EQ(shm_server_block_held()->spin_timeout, 1) << c.how;
    shm_server_block_close();

    const ChildExit exit = c.end(holder);
    EXPECT_TRUE(exit.success()) << c.how << ": code " << exit.code << " signaled " << exit.signaled;
    EXPECT_EQ(existing_objects(), std::vector<std::string>{}) << c.how;
    EXPECT_FALSE(platform_lock_file_held(instance_lock_path())) << c.how;
  }
}

TEST(InstanceHolder, TheNextCreatorClearsWhatAKilledHolderLeft) {
  test::InstanceHolder holder;
  {
    NamedSharedMemory jobs;
    shm_object_name(jobs.name, kShmJobTable);
    // Mapping one entry is enough, since only the first is marked.
    jobs.size = sizeof(JobEntry);
    ASSERT_TRUE(shm_map(jobs));
    ASSERT_NE(jobs.view, nullptr);
    // The mark tells a new table from a reused one: had the next creator kept the old object,
    // entry 0 would still read 4242 and not kJobEntryFree.
    static_cast<JobEntry*>(jobs.view)->pid = 4242;  // a process of the dead instance
  }
  EXPECT_TRUE(holder.kill().signaled);
  // Named shared memory outlives the process that made it, so all 13 objects remain, while the
  // lock ends with its holder.
  EXPECT_EQ(existing_objects().size(), kObjects.size() + 2) << "a killed holder removes nothing";
  EXPECT_FALSE(shm_attach_server_block()) << "objects without the lock are not an instance";

  // Creation has to succeed although the names are still taken, which it can do because no running
  // process holds the lock.
  ASSERT_TRUE(db_instance_create());
  EXPECT_EQ(rt_job_table_open()[0].pid, kJobEntryFree) << "a new, formatted job table";
  db_instance_destroy();
  EXPECT_EQ(existing_objects(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kovra
