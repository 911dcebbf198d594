// The write daemon program: its start, its wait for work and its loop.
#pragma once

#include <cstdint>

namespace kovra {

// The whole run of kovrawd; returns the exit code (0: stopped on request, or another copy
// works already; 1: any failure, so that the supervisor starts it again).
int wd_main(int argc, const char* const* argv);

enum WdWork : int {
  wd_idle = 0,
  wd_do_flush = 2,
  wd_do_stop = 3,
};

// When the next timed flush is due: 2 s after the last one, and after failed flushes
// 2 s doubled per failure up to 32 s, so a failing disk is retried without a storm.
int64_t wd_retry_delay_ms(int failures);

// Counts a flush's result into the failures in a row (a success clears them); the
// failure that reaches 5 sets every database read-only with a log line, so engines stop
// adding changes that cannot reach the files. Gives true when it did.
bool wd_count_result(int code, int& failures);

// Waits for work up to `deadline_ms` (monotonic): ev_wd_flush gives flush, ev_wd_stop
// stop; a wake or the deadline gives flush when anything is queued (a wake only once
// half the pool is queued, unless the deadline has passed), else idle.
WdWork wd_wait_for_work(int64_t deadline_ms);

// Puts every page with a dirty mark into the dirty list: pages changed before this run
// (a failed predecessor) are written too.
void wd_queue_changed_pages();

}  // namespace kovra
