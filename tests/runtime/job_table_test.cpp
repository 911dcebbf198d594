// The job table's operations in one process of an instance made here: registration in
// unsigned pid order, a full table, walks, the entry fields, the start block and
// KILL ^$JOB's checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_job.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/shared/db_server_block.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {
namespace {

constexpr int32_t kLimit = 10;  // the smallest ProcessLimit

// Each test gets its own storage instance, and the first registration opens the table in it. The
// member is destroyed after TearDown has run, so the table is closed while its instance still
// exists.
struct JobTableTest : testing::Test {
  // The limit has to stand in the server block before the table is opened, because the table then
  // has that many entries, here 10.
  void SetUp() override { shm_server_block_held()->process_limit = kLimit; }
  // The open table is state of the process, which outlives a test. Without the close, the test
  // that expects no open table would depend on what ran before it.
  void TearDown() override { rt_job_table_close(); }

  // The registered pids in table order, walked with rt_job_next_pid from 0.
  static std::vector<int32_t> walk() {
    std::vector<int32_t> pids;
    // 0 serves both as the start of the walk and as its end, so it can't be a registered pid.
    for (int32_t pid = rt_job_next_pid(0); pid != 0; pid = rt_job_next_pid(pid)) pids.push_back(pid);
    return pids;
  }
  // The pids as they stand in the table, the free entries included.
  static std::vector<int32_t> entries() {
    int32_t count = 0;
    const JobEntry* table = rt_job_table_held(count);
    std::vector<int32_t> pids;
    for (int32_t i = 0; i < count; ++i) pids.push_back(table[i].pid);
    return pids;
  }

  test::TestStorageInstance instance;
};

// Unsigned it is 2147483653, above the other pids used here; compared as int32 it would sort
// before 5.
constexpr int32_t kHighPid = int32_t(0x80000005u);  // negative as int32, large as unsigned

TEST_F(JobTableTest, EntriesStaySortedByUnsignedPid) {
  // The pids arrive out of order, so the sorted table below is the work of the registration.
  for (const int32_t pid : {300, kHighPid, 5, 70000, 12}) EXPECT_EQ(rt_job_register(pid), pid);
  const int32_t f = kJobEntryFree;
  EXPECT_EQ(entries(), (std::vector<int32_t>{5, 12, 300, 70000, kHighPid, f, f, f, f, f}));
  EXPECT_EQ(walk(), (std::vector<int32_t>{5, 12, 300, 70000, kHighPid}));
  EXPECT_EQ(rt_job_count(), 5);
  EXPECT_EQ(rt_job_next_pid(12), 300);
  EXPECT_EQ(rt_job_next_pid(13), 300) << "the next registered one, not only exact neighbours";
  EXPECT_EQ(rt_job_next_pid(kHighPid), 0);

  rt_job_unregister(300);
  rt_job_unregister(4);  // never registered: nothing changes
  // Removing 300 moves the later entries down by one, so the free entries stay together at the
  // end.
  EXPECT_EQ(entries(), (std::vector<int32_t>{5, 12, 70000, kHighPid, f, f, f, f, f, f}));
  EXPECT_EQ(rt_job_exists(300), 0);
  EXPECT_EQ(rt_job_exists(kHighPid), 1);
  EXPECT_EQ(rt_job_count(), 4);
}

TEST_F(JobTableTest, FullTableRefusesAndAKnownPidKeepsOneEntry) {
  for (int32_t i = 1; i <= kLimit; ++i) ASSERT_EQ(rt_job_register(1000 * i), 1000 * i);
  EXPECT_EQ(rt_job_register(77), 0) << "ProcessLimit processes are registered";
  EXPECT_EQ(rt_job_exists(77), 0);

  // The level marks the entry, so the count of 0 after registering 3000 again proves that the old
  // fields were cleared. The full table does not matter, as no further entry is needed.
  rt_job_set_tlevel(3000, 2);
  EXPECT_EQ(rt_job_register(3000), 3000) << "a reused pid gets its entry back";
  EXPECT_EQ(rt_job_count(), kLimit);
  EXPECT_EQ(rt_job_count_in_transaction(), 0) << "with its fields cleared";

  rt_job_unregister(5000);
  EXPECT_EQ(rt_job_register(77), 77) << "a freed entry is taken again";
  EXPECT_EQ(walk().front(), 77);
}

TEST_F(JobTableTest, EntryFieldsBelongToTheirPid) {
  for (const int32_t pid : {40, 20, 30}) rt_job_register(pid);
  // The value needs more than 32 bits: the low word is 0x3456789A and the high word 0x12, as
  // checked in the entry below.
  const int64_t id = 0x123456789ALL;
  rt_job_set_tx(30, id);
  rt_job_set_tlevel(30, 1);
  rt_job_set_tlevel(20, 3);
  rt_job_set_debug(40, 999);
  EXPECT_EQ(rt_job_get_tx(30), id) << "both words of the TransactionId";
  EXPECT_EQ(rt_job_get_tx(20), 0);
  EXPECT_EQ(rt_job_get_debug(40), 999);
  EXPECT_EQ(rt_job_get_debug(30), 0);
  EXPECT_EQ(rt_job_count_in_transaction(), 2);

  int32_t count = 0;
  const JobEntry* table = rt_job_table_held(count);
  // Sorted, the pids are 20, 30 and 40, so 30 is at index 1 although it was registered last.
  EXPECT_EQ(table[1].pid, 30);
  EXPECT_EQ(table[1].tx_low, 0x3456789Au);
  EXPECT_EQ(table[1].tx_high, 0x12u);

  // A pid without an entry: setters change nothing, getters give 0.
  rt_job_set_tlevel(55, 1);
  rt_job_set_tx(55, 7);
  rt_job_set_debug(55, 8);
  EXPECT_EQ(rt_job_get_tx(55), 0);
  EXPECT_EQ(rt_job_get_debug(55), 0);
  EXPECT_EQ(rt_job_count_in_transaction(), 2);

  rt_job_unregister(30);
  EXPECT_EQ(rt_job_get_tx(30), 0);
  rt_job_register(30);
  EXPECT_EQ(rt_job_get_tx(30), 0) << "a new entry starts outside any transaction";
}

TEST_F(JobTableTest, LookupsWithoutTheTableOpenFindNothing) {
  int32_t count = -1;
  // No registration has happened yet, and the lookups that follow must give their empty answer
  // without opening the table.
  ASSERT_EQ(rt_job_table_held(count), nullptr);
  EXPECT_EQ(rt_job_exists(int32_t(getpid())), 0);
  EXPECT_EQ(rt_job_get_debug(int32_t(getpid())), 0);
  rt_job_unregister(int32_t(getpid()));
  EXPECT_EQ(rt_job_table_held(count), nullptr) << "unregister does not open the table";
}

TEST_F(JobTableTest, StartBlockNamesItsOwner) {
  EXPECT_EQ(rt_job_start_blocked(), 0);
  rt_job_block_start();
  EXPECT_EQ(rt_job_start_blocked(), int32_t(getpid()));
  // The owner's pid is kept in the instance's server block, where 0 means that starts are not
  // blocked.
  EXPECT_EQ(shm_server_block_held()->start_block_owner, int32_t(getpid()));
  rt_job_unblock_start();
  EXPECT_EQ(rt_job_start_blocked(), 0);
}

TEST_F(JobTableTest, KillOfAJobRefusesItselfAndUnknownProcesses) {
  const int32_t own = int32_t(getpid());
  // The own pid is registered first, so its refusal comes from being the caller and not from a
  // missing entry.
  ASSERT_EQ(rt_job_register(own), own);
  ASSERT_EQ(rt_job_register(123456), 123456);
  const struct {
    int32_t pid;
    int line;
    const char* ecode;
  } refused[] = {{own, 137, ",M22,"}, {654321, 155, ",M23,"}};
  for (const auto& c : refused) {
    // $ECODE is cleared so that the second case can't be judged by the code of the first.
    rt_error_clear();
    try {
      rt_job_terminate(c.pid);
      // Reached only if the call returns, which would mean that the pid was accepted.
      ADD_FAILURE() << c.pid << ": no error";
    } catch (const mexception& e) {
      EXPECT_EQ(e.kind, ek_job) << c.pid;
      EXPECT_STREQ(e.module, "rt_job");
      EXPECT_EQ(e.line, c.line) << c.pid;
      EXPECT_EQ(rt_error_state().ecode, c.ecode) << c.pid;
    }
  }
  EXPECT_NO_THROW(rt_job_terminate(123456)) << "a registered process without a listener: the event is lost";
}

}  // namespace
}  // namespace kovra
