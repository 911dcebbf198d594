// Probe commands for the buffer pool and block allocation: another process of a test
// storage instance that allocates, churns through pages, holds pins or flushes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/files/db_struct.h"
#include "tests/probe/probe_commands.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// storage-alloc <database> <count>: allocates data blocks in one operation and prints
// block=<n> for each, or error=<kind> for the first that fails.
int storage_alloc(const char* database, const char* count) {
  try {
    const CacheSection section(4);
    for (int i = std::atoi(count); i > 0; --i) {
      BlockRef ref{std::atoi(database), 0, nullptr};
      db_alloc_block(ref, blk_data);
      say("block=" + std::to_string(ref.block));
    }
  } catch (const mexception& e) {
    say("error=" + std::string(rt_error_kind_name(e.kind)));
  }
  mutex_table_close();
  return 0;
}

// storage-churn <iterations> <seed>: operations of one to three blocks of the first MB,
// released unchanged, changed (only blocks 3 to 7, so that no flush is needed) or
// abandoned by an error that passes their guard.
int storage_churn(const char* iterations, const char* seed) {
  uint32_t state = uint32_t(std::atoi(seed)) * 2654435761u + 1;
  const auto next = [&](uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  for (int n = std::atoi(iterations); n > 0; --n) {
    try {
      const CacheSection section(3);
      BlockRef refs[3];
      const int32_t count = int32_t(1 + next(3));
      for (int32_t k = 0; k < count; ++k) refs[k] = BlockRef{0, next(128), nullptr};
      BlockRefGuard guard(refs, count);
      db_buf_ref_fetch(refs, count);
      const uint32_t ending = next(3);
      if (ending == 2) throw std::runtime_error("abandoned");
      bool changeable = true;
      for (int32_t k = 0; k < count; ++k) changeable = changeable && refs[k].block >= 3 && refs[k].block <= 7;
      guard.release(ending == 1 && changeable ? release_changed : release_unchanged);
    } catch (const std::runtime_error&) {
      // the guard dropped the pins
    }
  }
  mutex_table_close();
  say("done");
  return 0;
}

// storage-hold-pins <count>: fetches blocks 3, 4, ... inside an operation, says
// "ready" and waits to be killed with mutex_cache and the pins held.
int storage_hold_pins(const char* count) {
  const int32_t n = std::atoi(count);
  db_buf_enter(n);
  for (int32_t k = 0; k < n; ++k) db_buf_fetch(BlockRef{0, uint64_t(3 + k), nullptr});
  say("ready");
  for (;;) pause();
}

// storage-write-daemon: says "ready", then answers every flush request and wake-up by
// writing the dirty pages, until killed.
int storage_write_daemon() {
  say("ready");
  for (;;) {
    if (rt_event_wait_any(ev_wd_flush, ev_wd_wake) < 0) continue;
    test::flush_dirty_pages();
    rt_event_raise(ev_wd_done);
  }
}

}  // namespace

int probe_storage_command(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command.rfind("storage-", 0) != 0) return kProbeUnknownCommand;
  if (!test::storage_attach()) {
    say("not up");
    return 1;
  }
  if (command == "storage-alloc" && argc == 4) return storage_alloc(argv[2], argv[3]);
  if (command == "storage-churn" && argc == 4) return storage_churn(argv[2], argv[3]);
  if (command == "storage-hold-pins" && argc == 3) return storage_hold_pins(argv[2]);
  if (command == "storage-write-daemon") return storage_write_daemon();
  return kProbeUnknownCommand;
}

}  // namespace kovra
