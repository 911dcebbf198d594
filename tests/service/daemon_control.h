// Waiting for and stopping the daemons that a test started as real processes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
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

}  // namespace kovra::test
