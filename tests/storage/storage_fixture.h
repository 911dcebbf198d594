// What the pool, allocation and check tests share: a test storage instance per test,
// short operations on it, and a bound on the waits a fault could make endless, so that
// the fault fails the test rather than hang it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "tests/support/db_check.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/files/db_struct.h"
#include "platform/clock.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"
#include "tests/support/waits.h"

namespace kovra::test {

// A wait that did not end: the test fails and the process ends at once, its instance
// removed, rather than hang the suite.
[[noreturn]] inline void fail_hung(const char* what, int64_t limit_ms) {
  ADD_FAILURE() << what << ": still waiting after " << limit_ms << " ms";
  std::fflush(nullptr);
  test_installation_kill_processes();
  test_installation_remove();
  std::_Exit(1);
}

// Runs `body` on a thread and rethrows what it threw; a body still running after the
// hang bound is a hang.
inline void bounded(const std::function<void()>& body) {
  std::atomic<bool> done{false};
  std::exception_ptr thrown;
  std::thread runner([&] {
    try {
      body();
    } catch (...) {
      thrown = std::current_exception();
    }
    done = true;
  });
  if (!platform_poll_wait(
          kHangMs, 2, [&] { return done.load(); }, nullptr))
    fail_hung("bounded wait", kHangMs);
  runner.join();
  if (thrown) std::rethrow_exception(thrown);
}

// The kind of the M error `body` raises, 0 when it raises none.
inline int error_kind(const std::function<void()>& body) {
  try {
    body();
  } catch (const mexception& e) {
    return e.kind;
  }
  return 0;
}

inline BlockRef block_ref(uint64_t block, int32_t database = 0) { return BlockRef{database, block, nullptr}; }

// Fetches a block in an operation of its own and releases it as `mode` says.
inline void touch(uint64_t block, BufRelease mode = release_unchanged, int32_t database = 0) {
  const CacheSection section(1);
  BlockRef ref = block_ref(block, database);
  db_buf_ref_fetch(ref);
  db_buf_release(&ref, 1, mode);
}

// A copy of a block as the pool has it.
inline std::vector<uint8_t> pool_copy(uint64_t block, int32_t database = 0) {
  const CacheSection section(1);
  BlockRef ref = block_ref(block, database);
  BlockRefGuard guard(ref);
  db_buf_ref_fetch(ref);
  return std::vector<uint8_t>(ref.page, ref.page + kBlockSize);
}

// Changes a block in place in an operation of its own, released as changed.
inline void change(uint64_t block, const std::function<void(uint8_t*)>& edit, int32_t database = 0) {
  const CacheSection section(1);
  BlockRef ref = block_ref(block, database);
  BlockRefGuard guard(ref);
  db_buf_ref_fetch(ref);
  edit(ref.page);
  guard.release(release_changed);
}

// The pins of every page of the pool.
inline int32_t pins_total() {
  const BufferPool& p = db_buf_pool_open();
  int32_t total = 0;
  for (int32_t i = 0; i < p.count; ++i) total += std::atomic_ref<int32_t>(p.descriptors[i].pins).load();
  return total;
}

inline int32_t page_of(uint64_t block, int32_t database = 0) { return db_buf_lookup(block_ref(block, database)); }

inline int32_t mutex_cache_owner() {
  return std::atomic_ref<int32_t>(mutex_table_open()->slots[mutex_cache].owner).load();
}

inline int32_t event_raised(int slot) {
  return std::atomic_ref<int32_t>(rt_event_table_open(db_config_database_count())->fixed[slot].raised).load();
}

// A check report as an assertion: its problems are the failure message.
inline testing::AssertionResult sound(const CheckReport& report) {
  if (report.sound()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << report.text();
}

class StorageTest : public testing::Test {
 protected:
  void SetUp() override { make(StorageOptions{}); }
  void TearDown() override {
    interrupt_flag() = false;
    instance_.reset();
  }
  // A new instance in place of the current one.
  void make(const StorageOptions& options) {
    instance_.reset();
    instance_ = std::make_unique<TestStorageInstance>(options);
  }
  BufferPool& pool() { return db_buf_pool_open(); }

 private:
  std::unique_ptr<TestStorageInstance> instance_;
};

}  // namespace kovra::test
