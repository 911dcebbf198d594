/*
 * Wraps the futex system calls: a wait on one word, a wake, and a wait on several words at once.
 * Both waits turn the raw result into a FutexWake through outcome, so a caller has to look at its
 * words again after woken. They differ in how time is passed: one takes a duration, the other a
 * deadline.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace kovra {

namespace {

// 1500 ms becomes 1 s and 500000000 ns.
timespec relative(int64_t ms) { return timespec{time_t(ms / 1000), long(ms % 1000) * 1000000}; }

FutexWake outcome(long rc) {
  if (rc >= 0) return FutexWake::woken;
  switch (errno) {
    case ETIMEDOUT:
      return FutexWake::timeout;
    case EINTR:
      return FutexWake::signal;
    default:
      return FutexWake::woken;  // EAGAIN: the word has changed already
  }
}

}  // namespace

FutexWake platform_futex_wait(int32_t* word, int32_t expected, int64_t timeout_ms) {
  // FUTEX_WAIT takes a relative time-out on the monotonic clock.
  const timespec limit = relative(timeout_ms < 0 ? 0 : timeout_ms);
  return outcome(syscall(SYS_futex, word, FUTEX_WAIT, expected, timeout_ms < 0 ? nullptr : &limit, nullptr, 0));
}

int platform_futex_wake(int32_t* word, int count) {
  const long rc = syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
  return rc < 0 ? 0 : int(rc);
}

FutexWake platform_futex_wait_any(const FutexWatch* watches, int count, int64_t timeout_ms) {
  if (count <= 0 || count > kFutexWaitAnyLimit) {
    // A count out of range returns at once without sleeping; only errno sets it apart from a
    // wake-up.
    errno = EINVAL;
    return FutexWake::woken;
  }
  futex_waitv waits[kFutexWaitAnyLimit] = {};
  for (int i = 0; i < count; ++i) {
    waits[i].val = uint32_t(watches[i].expected);
    waits[i].uaddr = uint64_t(reinterpret_cast<uintptr_t>(watches[i].word));
    waits[i].flags = FUTEX_32;
  }
  // futex_waitv takes an absolute time on the clock it is given.
  timespec deadline{};
  if (timeout_ms >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const timespec add = relative(timeout_ms);
    deadline.tv_sec += add.tv_sec;
    deadline.tv_nsec += add.tv_nsec;
    // Both nanosecond parts are below one second, so one carry is enough: 700000000 + 500000000
    // becomes 1 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
  }
  return outcome(syscall(SYS_futex_waitv, waits, unsigned(count), 0u, timeout_ms < 0 ? nullptr : &deadline,
                         CLOCK_MONOTONIC));
}

void platform_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace kovra
