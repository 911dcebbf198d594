#include "platform/counting_limit.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>

#include "platform/clock.h"

namespace kovra {

namespace {

constexpr int kMode = 0600;

// The argument of semctl, which the C library leaves to its callers.
union SemArgument {
  int value;
  semid_ds* state;
};

key_t ipc_key(uint32_t key) { return key_t(key); }

bool initialised(int id) {
  semid_ds state{};
  SemArgument argument{};
  argument.state = &state;
  return semctl(id, 0, IPC_STAT, argument) == 0 && state.sem_otime != 0;
}

timespec span(int64_t ms) { return timespec{time_t(ms / 1000), long(ms % 1000) * 1000000L}; }

}  // namespace

int platform_limit_open(uint32_t key, int count, int64_t ready_wait_ms, int& error) {
  int id = semget(ipc_key(key), 1, IPC_CREAT | IPC_EXCL | kMode);
  if (id >= 0) {
    // Made here: the count is set by one operation, which also marks the semaphore ready
    // for the processes that open it meanwhile.
    SemArgument zero{};
    zero.value = 0;
    sembuf fill{0, short(count), 0};
    if (semctl(id, 0, SETVAL, zero) != 0 || semop(id, &fill, 1) != 0) {
      error = errno;
      semctl(id, 0, IPC_RMID);
      return -1;
    }
    return id;
  }
  if (errno != EEXIST) {
    error = errno;
    return -1;
  }
  id = semget(ipc_key(key), 1, kMode);
  if (id < 0) {
    error = errno;
    return -1;
  }
  const int64_t deadline = platform_monotonic_ms() + ready_wait_ms;
  while (!initialised(id)) {
    if (platform_monotonic_ms() >= deadline) {
      error = ETIMEDOUT;
      return -1;
    }
    platform_sleep_ms(1);
  }
  return id;
}

LimitTake platform_limit_take(int id, int64_t timeout_ms, int& error) {
  const int64_t deadline = platform_monotonic_ms() + timeout_ms;
  for (;;) {
    const int64_t left = deadline - platform_monotonic_ms();
    if (left < 0) return LimitTake::timed_out;
    sembuf take{0, -1, SEM_UNDO};
    const timespec wait = span(left);
    if (semtimedop(id, &take, 1, &wait) == 0) return LimitTake::taken;
    if (errno == EAGAIN) return LimitTake::timed_out;
    if (errno != EINTR) {
      error = errno;
      return LimitTake::failed;
    }
  }
}

void platform_limit_give(int id) {
  sembuf give{0, 1, SEM_UNDO};
  while (semop(id, &give, 1) != 0 && errno == EINTR) {
  }
}

bool platform_limit_state(uint32_t key, LimitState& state) {
  const int id = semget(ipc_key(key), 1, 0);
  if (id < 0) return false;
  semid_ds info{};
  SemArgument argument{};
  argument.state = &info;
  if (semctl(id, 0, IPC_STAT, argument) != 0) return false;
  state.id = id;
  state.mode = info.sem_perm.mode & 0777;
  state.free_slots = semctl(id, 0, GETVAL);
  state.waiting = semctl(id, 0, GETNCNT);
  return true;
}

bool platform_limit_remove(uint32_t key) {
  const int id = semget(ipc_key(key), 1, 0);
  return id >= 0 && semctl(id, 0, IPC_RMID) == 0;
}

}  // namespace kovra
