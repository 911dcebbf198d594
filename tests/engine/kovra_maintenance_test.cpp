/*
 * Checks how engine processes clean up after dead ones, refuse maintenance at the wrong time, and
 * report a failed start or exit. The tests open the same shared tables as the engines, plant a
 * state there by hand (a slot held by a dead pid, a full job table, a lock root), then run a
 * second engine and read back its exit code, the log and the tables. Sessions are brought to a
 * known point first, since the planted state must not disturb their start.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <string>

#include "engine/storage/shared/db_instance_create.h"
#include "engine/storage/shared/db_lock_table.h"
#include "engine/storage/shared/db_mutex.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/process_state.h"

namespace kovra::test {
namespace {

// A session that waits for input until it is killed or its input ends.
std::unique_ptr<EngineProcess> start_waiting_session() {
  auto engine = std::make_unique<EngineProcess>(std::vector<std::string>{"-std"});
  engine->write("W \"up\"\n");
  // Waiting for the output proves that start-up is over, so callers can look for the JobEntry at
  // once without polling.
  EXPECT_TRUE(engine->read_until("up"));
  return engine;
}

int32_t slot_owner(MutexSlotIndex index) {
  // This is the raw owner word, which may carry kMutexWaitersBit beside the pid. The load is
  // atomic because other processes change the word.
  return std::atomic_ref<int32_t>(mutex_table_open()->slots[index].owner).load();
}

TEST_F(EngineTest, ClearOfAKilledEngineFreesItsJobEntryAndMutexSlots) {
  auto engine = start_waiting_session();
  const pid_t pid = engine->pid();
  ASSERT_EQ(rt_job_exists(pid), 1);
  // The kill must come before -clear, which refuses a live process.
  platform_kill(pid);
  engine->finish();
  // Killed while it held a slot: the slot stays taken until the clean-up.
  MutexSlot& slot = mutex_table_open()->slots[mutex_info];
  // The session was idle when killed and held nothing, so the test itself writes the count and
  // owner that a holder would have left.
  std::atomic_ref<int32_t>(slot.count).store(1);
  std::atomic_ref<int32_t>(slot.owner).store(pid);
  ASSERT_EQ(rt_job_exists(pid), 1) << "a killed engine leaves its entry";

  const EngineResult r = run_engine({"-clear", std::to_string(pid)});
  EXPECT_TRUE(r.exit.success()) << r.exit.code << " " << log_text();
  EXPECT_EQ(rt_job_exists(pid), 0);
  EXPECT_EQ(slot_owner(mutex_info), 0);
  EXPECT_NE(log_text().find(std::string("mutex slots freed: ") + mutex_slot_name(mutex_info)), std::string::npos)
      << log_text();
}

// A session waiting for mutex_cache, which a killed engine left taken, sleeps in the
// kernel on the slot until the clean-up takes the slot over and gives it up.
TEST_F(EngineTest, SessionSleepingOnTheCacheOfAKilledEngineGoesOnAfterItsClear) {
  auto dead_engine = start_waiting_session();
  const pid_t dead = dead_engine->pid();
  platform_kill(dead);
  dead_engine->finish();
  MutexSlot& slot = mutex_table_open()->slots[mutex_cache];
  std::atomic_ref<int32_t>(slot.count).store(1);
  std::atomic_ref<int32_t>(slot.owner).store(dead);

  // The slot is already taken when this session starts, yet it must still reach its prompt output;
  // it is the SET of a global that blocks.
  auto waiter = start_waiting_session();
  waiter->write("S ^ClearWait=1 W \"after-\",^ClearWait,!\n");
  ASSERT_TRUE(eventually([&] {
    // Both conditions are needed: the system call shows a process asleep on some futex, and the
    // waiters bit ties the sleep to this slot.
    return process_syscall(waiter->pid()) == SYS_futex && (slot_owner(mutex_cache) & kMutexWaitersBit) != 0;
  })) << "the session sleeps on mutex_cache";
  // The owner is still the dead pid although the raw word now has the waiters bit set, so
  // mutex_owner leaves that bit out.
  EXPECT_EQ(mutex_owner(mutex_cache), dead);

  const EngineResult r = run_engine({"-clear", std::to_string(dead)});
  EXPECT_TRUE(r.exit.success()) << r.exit.code << " " << log_text();
  EXPECT_TRUE(waiter->read_until("after-1")) << "the session took mutex_cache and set the node";
  EXPECT_NE(log_text().find("mutex_cache taken over from dead process " + std::to_string(dead)), std::string::npos)
      << log_text();
  waiter->close_input();
  EXPECT_TRUE(waiter->finish().exit.success());
  // Zero in the raw word means that neither an owner nor the waiters bit was left behind.
  EXPECT_EQ(slot_owner(mutex_cache), 0);
}

TEST_F(EngineTest, ClearOfALiveProcessRefuses) {
  auto engine = start_waiting_session();
  const pid_t pid = engine->pid();
  const struct {
    std::string pid;
  } cases[] = {{std::to_string(pid)}, {"0"}, {"-5"}, {"junk"}};
  for (const auto& c : cases) {
    const EngineResult r = run_engine({"-clear", c.pid});
    EXPECT_TRUE(r.exit.exited && !r.exit.signaled) << c.pid;
    EXPECT_NE(r.exit.code, 0) << c.pid;
  }
  EXPECT_EQ(rt_job_exists(pid), 1) << "the live process keeps its entry";
  EXPECT_NE(log_text().find("Process " + std::to_string(pid) + " is alive or no process: -clear refused."),
            std::string::npos);
  // The entry alone would not prove that the process lives, since a killed engine leaves its entry
  // too; an answer does.
  engine->write("W \"still\"\n");
  EXPECT_TRUE(engine->read_until("still")) << "the live process still runs";
  EXPECT_TRUE(engine->finish().exit.success());
}

TEST_F(EngineTest, InitAndRollbackRunOnlyWhileTheInstanceStarts) {
  for (const char* run : {"-init", "-rollback"}) {
    const EngineResult r = run_engine({run});
    EXPECT_TRUE(r.exit.exited && !r.exit.signaled) << run;
    EXPECT_NE(r.exit.code, 0) << run << " on a running instance";
    EXPECT_NE(log_text().find(std::string(run) + " refused: the instance is not starting."), std::string::npos)
        << run;
  }
  // The phase is shared with the engines, so setting it here lets the next -init through the check
  // that refused it above.
  db_instance_set_start_phase(start_phase_starting);
  const EngineResult init = run_engine({"-init"});
  EXPECT_TRUE(init.exit.success()) << init.exit.code << " " << log_text();
  EXPECT_EQ(log_text().find("initialization failed"), std::string::npos) << log_text();
}

TEST_F(EngineTest, ProcessLimitEndsASessionSayingWhy) {
  stop_instance();
  start_instance("ProcessLimit=10\r\n");
  // Every entry of the table taken, as by ProcessLimit running processes.
  std::vector<int32_t> taken;
  // A return of 0 means that the table is full, so the loop stops by itself and the count of 10
  // confirms the configured limit.
  for (int32_t fake = 4000000; rt_job_register(fake) != 0; ++fake) taken.push_back(fake);
  ASSERT_EQ(taken.size(), 10u);
  const EngineResult r = run_engine({"-x", "S ^LIMIT=1 W 1"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.out, "Kovra process limit exceeded.\n") << "no JobEntry: no M code runs";
  // The entries must be given back before the next line, whose engine needs one of its own to run.
  for (const int32_t fake : taken) rt_job_unregister(fake);
  EXPECT_EQ(x_output("W $D(^LIMIT)"), "0");
}

// A step of the exit path that cannot finish makes the exit code say so; the steps
// before it (the JobEntry given back) stand.
TEST_F(EngineTest, FailedExitPathExitsNonZero) {
  auto engine = start_waiting_session();
  const pid_t pid = engine->pid();
  LocksMemory& locks = rt_lock_table_open();
  // The old root is put back as soon as the session has ended, so that only its exit path meets
  // the planted value.
  const int32_t root = *locks.root;
  *locks.root = 8;  // a lock held that this build cannot release
  const EngineResult r = engine->finish();
  *locks.root = root;
  EXPECT_TRUE(r.exit.exited && !r.exit.signaled);
  EXPECT_EQ(r.exit.code, 2);
  // The entry is gone despite exit code 2: the failure in releasing locks does not undo it.
  EXPECT_EQ(rt_job_exists(pid), 0);
  EXPECT_NE(log_text().find("Locks of process " + std::to_string(pid) + " not released"),
            std::string::npos);
  // The table is closed last because locks.root points into it and is written until the restore.
  rt_lock_table_close();
}

}  // namespace
}  // namespace kovra::test
