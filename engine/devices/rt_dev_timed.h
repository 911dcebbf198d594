// Timed device operations (READ, OPEN, USE's ACCEPT and the waits of $VIEW with a
// time-out): their deadline on the monotonic clock, the slices a wait is cut into, and
// the outcome, which lives in $TEST of the M levels the runtime keeps, so the runtime
// installs its store at its start.
#pragma once

#include <cstdint>

#include "engine/core/kvr_upcall.h"
#include "engine/core/rt_var.h"

namespace kovra {

// True when the operation was done in time. Until the runtime is installed there are
// no M levels and no $TEST to record it in: the outcome is dropped.
extern Upcall<void(bool in_time)> rt_dev_set_test;

// INTERRUPT for a Ctrl-C taken in a wait, at the place where the console reports it for
// every device.
[[noreturn]] void rt_dev_raise_interrupt();
// The Ctrl-C check of every wait and safe point (installed into the shared waits): a
// pending interrupt (the console and telnet devices and the interrupt signals set the
// flag) is cleared and raised as INTERRUPT.
void rt_dev_check_interrupt();

// The deadline of a time-out (a negative one is now); -1 without one.
int64_t rt_dev_deadline(const Value* timeout);
// The same for an operation whose time-out sets $TEST: 1 now, 0 when the deadline ends it.
int64_t rt_dev_timed_deadline(const Value* timeout);
// The next slice of a wait, at most `most` ms and no later than `deadline` (-1: none);
// false when the deadline has passed.
bool rt_dev_wait_slice(int64_t deadline, int64_t most, int64_t& slice);

}  // namespace kovra
