/*
 * Checks how shared objects are named, how an interrupt ends a wait for the shared mutex, and that
 * removing an instance's objects lets the next mapping create anew. The mutex test needs a second
 * process as holder; the others work within this one.
 */
#include "engine/storage/shared/db_shm.h"

#include <gtest/gtest.h>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

// Without a third argument the name carries the current instance; with one, the name given.
TEST(SharedObjects, NamesUseTheSlashPrefixAndTheInstance) {
  const std::string& instance = test::test_installation().instance;
  char name[kObjectNameLimit];
  shm_object_name(name, kShmServerBlock);
  EXPECT_EQ(std::string(name), "/KVRsh-" + instance);
  shm_object_name(name, kMutexShared, "KOVRA");
  EXPECT_STREQ(name, "/Kovra-shared-mutex-for-KOVRA");
}

TEST(SharedObjects, CtrlCEndsASharedMutexWaitWithInterruptAndWithoutTheMutex) {
  test::RunningProbe holder;
  test::start_probe(holder, {"hold-shared-mutex"});
  ASSERT_TRUE(holder.wait_for_line("ready"));

  // Raised before the wait starts, so the test needs no timing.
  interrupt_flag() = true;
  // The wait has no limit of its own: only the Ctrl-C ends it.
  test::bounded([] {
    try {
      shm_shared_mutex_lock();
      ADD_FAILURE() << "took a mutex the probe holds";
    } catch (const mexception& e) {
      EXPECT_EQ(e.kind, ek_interrupt);
      EXPECT_STREQ(e.module, "rt_dev_con");
      EXPECT_EQ(e.line, 199);
    }
  });
  EXPECT_FALSE(interrupt_flag()) << "the check clears the flag";

  // The holder dies without unlocking, so the lock below must also be granted after a dead owner.
  holder.kill_and_wait();
  shm_shared_mutex_lock();  // free again: the failed wait did not keep a hold
  shm_shared_mutex_unlock();
}

TEST(SharedObjects, RemovingAnInstanceRemovesItsMemories) {
  NamedSharedMemory memory;
  shm_object_name(memory.name, kShmJobTable);
  memory.size = 256;
  ASSERT_TRUE(shm_map(memory));
  EXPECT_TRUE(memory.created);
  shm_unmap(memory);
  shm_remove_instance_objects(test::test_installation().instance);
  ASSERT_TRUE(shm_map(memory));
  EXPECT_TRUE(memory.created) << "a new object after the removal";
  shm_unmap(memory);
  // Leaves no 256-byte job table behind for later tests.
  shm_remove_instance_objects(test::test_installation().instance);
}

}  // namespace
}  // namespace kovra
