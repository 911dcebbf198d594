// Waiting for and stopping the daemons that a test started as real processes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "tests/support/event_waits.h"
#include "tests/support/probe_runner.h"
#include "tests/support/waits.h"

namespace kovra::test {

// The daemon has replayed its before-image journal and serves flushes.
inline bool wd_replay_done() {
  return std::atomic_ref<int32_t>(shm_server_block_held()->wd_replay_done).load() == 1;
}

// The generation of an event slot: it moves each time the event is raised.
inline int32_t event_generation(int slot) { return rt_event_watch(slot).generation; }

inline ChildExit stop_write_daemon(pid_t pid) { return stop_program(pid, ev_wd_stop, kHangMs); }

// The journal and write daemons as real processes of a fixture's instance.
struct JournalAndWriteDaemons {
  // A stop request stays raised for the daemon that took it; a daemon started again in
  // the same instance must not find it.
  static pid_t start_daemon(const char* path, int stop_slot) {
    test::event_wait_single(stop_slot, stop_slot);
    return start_program(path);
  }
  void start_daemons() {
    journal_daemon = start_daemon(KOVRA_JD_PATH, ev_jd_exit);
    write_daemon = start_daemon(KOVRA_WD_PATH, ev_wd_stop);
    ASSERT_TRUE(eventually(wd_replay_done));
    ASSERT_TRUE(eventually([] { return shm_server_block_held()->current_journal[0] != '\0'; }));
  }
  void stop_daemons() {
    if (write_daemon > 0) {
      EXPECT_TRUE(stop_write_daemon(write_daemon).success());
    }
    if (journal_daemon > 0) {
      EXPECT_TRUE(stop_program(journal_daemon, ev_jd_exit, kHangMs).success());
    }
    write_daemon = journal_daemon = -1;
  }

  pid_t journal_daemon = -1;
  pid_t write_daemon = -1;
};

}  // namespace kovra::test
