// Write flushes by sequence number: the write daemon numbers each flush when it begins
// and records the number of the last one that succeeded and of the last one that
// failed, so that a waiter can tell a flush that began after its change from an older
// one. Numbers wrap; they are compared by their difference.
#pragma once

#include <cstdint>

namespace kovra {

// The write daemon: numbers a flush before it takes the dirty list,
uint32_t db_write_flush_begin();
// and records how it ended, before it answers ev_wd_done or ev_wd_failed.
void db_write_flush_end(uint32_t sequence, bool ok);

// While the start's recovery applies the journal, the write daemon's flushes leave no
// begin and done records: the place a later start applies the journal from stays where
// this recovery began, so a cut during it is followed by the same recovery.
void db_write_flush_set_unmarked(bool unmarked);
bool db_write_flush_unmarked();

// The counters as they stand (0 without a ServerBlock).
struct WriteFlushCounters {
  uint32_t begun;
  uint32_t done;
  uint32_t failed;
};
WriteFlushCounters db_write_flush_counters();

// True when sequence `a` is `b` or later.
bool db_write_flush_reached(uint32_t a, uint32_t b);

enum class FlushWait { done, failed, gone, timed_out };

// Asks for a write flush that begins after this call and waits until one such flush has
// succeeded (done), one has failed (failed), the write daemon was asked to stop and has
// ended (gone: none will come), or `limit_ms` has passed. Runs db_wait_checks between
// slices, which may throw.
FlushWait db_write_flush_wait(int64_t limit_ms);

}  // namespace kovra
