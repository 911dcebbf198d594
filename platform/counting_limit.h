// A machine-wide counting limit that processes share (the web gateway's connection
// limit): a System V semaphore set, mode 0600, found by a 32-bit key. A slot is taken
// with SEM_UNDO, so the kernel gives back the slot of a process that dies holding it.
// The set keeps the limit beside the free slots: every open names the limit it wants, and
// a changed one counts from that open on, also while slots are held (a lowered limit
// withdraws the slots its holders give back until the holders fit). The set outlives the
// processes: it goes with ipcrm or a restart of the machine.
#pragma once

#include <cstdint>

namespace kovra {

// The semaphores of a set. Whatever runs, free + held - owed == limit, where held counts
// the slots taken and not given back.
enum LimitSemaphore : unsigned short { kLimitFree, kLimitCount, kLimitOwed, kLimitSemaphores };

// The semaphore set of `key` with a limit of `count` slots: made with `count` free slots
// when there is none yet, or the existing one, whose limit becomes `count` when it was
// another. A set made by another process is used once its maker has set its count (its
// last-operation time is no longer 0); that wait is at most `ready_wait_ms`. The set's
// id, or -1 with the errno value in `error` (ETIMEDOUT when the maker never finished).
int platform_limit_open(uint32_t key, int count, int64_t ready_wait_ms, int& error);

enum class LimitTake { taken, timed_out, failed };
// Takes one slot, waiting at most `timeout_ms` for one to come free.
LimitTake platform_limit_take(int id, int64_t timeout_ms, int& error);
// Gives back a slot that platform_limit_take took (to the slots a lowered limit still
// withdraws, while there are any).
void platform_limit_give(int id);

}  // namespace kovra
