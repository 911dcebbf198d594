// Kernel waits on 32-bit words in memory shared between processes (futexes): a waiter
// sleeps while a word holds the value it last saw, and whoever changes the word wakes
// it. The words live in shared memory mapped by every process of the instance, so the
// waits are never process-private.
#pragma once

#include <cstdint>

namespace kovra {

// How the waits below ended.
enum class FutexWake {
  woken,    // woken, or the word no longer held the value (look again)
  timeout,  // the time passed
  signal,   // a signal handler ran (look at what it set)
};

// Sleeps while `*word` holds `expected`, at most `timeout_ms` (negative: no limit) on
// the monotonic clock. Spurious wake-ups are possible: the caller looks at the word.
FutexWake platform_futex_wait(int32_t* word, int32_t expected, int64_t timeout_ms);
// Wakes at most `count` of the processes sleeping on `word`; returns how many woke.
int platform_futex_wake(int32_t* word, int count);
inline constexpr int kFutexWakeAll = 0x7fffffff;

// One word of a wait for the first of several.
struct FutexWatch {
  int32_t* word;
  int32_t expected;
};
// The most words one platform_futex_wait_any takes.
inline constexpr int kFutexWaitAnyLimit = 128;
// Sleeps while every watched word holds its expected value, at most `timeout_ms`
// (negative: no limit); at most kFutexWaitAnyLimit words. A word that differs already
// ends the wait at once (woken).
FutexWake platform_futex_wait_any(const FutexWatch* watches, int count, int64_t timeout_ms);

// A hint inside a spin loop that the thread waits for another processor.
void platform_cpu_relax();

}  // namespace kovra
