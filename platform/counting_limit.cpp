#include "platform/counting_limit.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/clock.h"

namespace kovra {

namespace {

constexpr int kMode = 0600;

// The argument of semctl, which the C library leaves to its callers.
union SemArgument {
  int value;
  semid_ds* state;
  unsigned short* values;
};

key_t ipc_key(uint32_t key) { return key_t(key); }

bool stat_set(int id, semid_ds& state) {
  SemArgument argument{};
  argument.state = &state;
  return semctl(id, 0, IPC_STAT, argument) == 0;
}

bool initialised(int id) {
  semid_ds state{};
  return stat_set(id, state) && state.sem_otime != 0;
}

timespec span(int64_t ms) { return timespec{time_t(ms / 1000), long(ms % 1000) * 1000000L}; }

// Operations that change semaphore `number` from `from` to `to`, and fail (EAGAIN)
// unless it holds exactly `from` when they run.
void compare_and_set(std::vector<sembuf>& ops, unsigned short number, int from, int to) {
  if (from > 0) ops.push_back({number, short(-from), IPC_NOWAIT});
  ops.push_back({number, 0, IPC_NOWAIT});
  if (to > 0) ops.push_back({number, short(to), 0});
}

// Makes `count` the set's limit: a raise pays what a lowering still withdraws first and
// frees the rest; a lowering withdraws free slots and owes what holders have. The set's
// values change by one operation that fails when another process changed them meanwhile;
// then they are read again.
bool set_limit(int id, int count, int& error) {
  for (;;) {
    unsigned short values[kLimitSemaphores] = {};
    SemArgument argument{};
    argument.values = values;
    if (semctl(id, 0, GETALL, argument) != 0) {
      error = errno;
      return false;
    }
    const int limit = values[kLimitCount];
    if (limit == count) return true;
    int free_slots = values[kLimitFree], owed = values[kLimitOwed];
    if (count < limit) {
      owed += limit - count;
    } else {
      const int paid = std::min(owed, count - limit);
      owed -= paid;
      free_slots += count - limit - paid;
    }
    const int withdrawn = std::min(free_slots, owed);
    std::vector<sembuf> ops;
    compare_and_set(ops, kLimitFree, values[kLimitFree], free_slots - withdrawn);
    compare_and_set(ops, kLimitCount, limit, count);
    compare_and_set(ops, kLimitOwed, values[kLimitOwed], owed - withdrawn);
    if (semop(id, ops.data(), ops.size()) == 0) return true;
    if (errno != EAGAIN && errno != EINTR) {
      error = errno;
      return false;
    }
  }
}

// A new set with `count` free slots, its values set by one operation that also marks it
// ready for the processes that open it meanwhile; -1 with errno EEXIST when there is one.
int make_set(uint32_t key, int count, int& error) {
  const int id = semget(ipc_key(key), kLimitSemaphores, IPC_CREAT | IPC_EXCL | kMode);
  if (id < 0) {
    error = errno;
    return -1;
  }
  unsigned short zeros[kLimitSemaphores] = {};
  SemArgument argument{};
  argument.values = zeros;
  sembuf fill[] = {{kLimitFree, short(count), 0}, {kLimitCount, short(count), 0}};
  if (semctl(id, 0, SETALL, argument) != 0 || semop(id, fill, 2) != 0) {
    error = errno;
    semctl(id, 0, IPC_RMID);
    return -1;
  }
  return id;
}

// The existing set of `key` once its maker marked it ready; a set of fewer semaphores
// (one that an earlier version of the program made) is removed, and -1 with EIDRM says
// to make it again.
int open_set(uint32_t key, int64_t ready_wait_ms, int& error) {
  const int id = semget(ipc_key(key), 0, kMode);
  semid_ds state{};
  if (id < 0 || !stat_set(id, state)) {
    error = errno;
    return -1;
  }
  if (state.sem_nsems < kLimitSemaphores) {
    semctl(id, 0, IPC_RMID);
    error = EIDRM;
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

}  // namespace

int platform_limit_open(uint32_t key, int count, int64_t ready_wait_ms, int& error) {
  for (;;) {
    int id = make_set(key, count, error);
    if (id >= 0) return id;
    if (error != EEXIST) return -1;
    id = open_set(key, ready_wait_ms, error);
    if (id >= 0) return set_limit(id, count, error) ? id : -1;
    // A set removed between the two calls, or an older one removed above: make it anew.
    if (error != EIDRM && error != ENOENT) return -1;
  }
}

LimitTake platform_limit_take(int id, int64_t timeout_ms, int& error) {
  // Free slots first pay what a lowered limit still withdraws (a holder that died gave
  // its slot back to the free ones).
  sembuf pay[] = {{kLimitOwed, -1, IPC_NOWAIT}, {kLimitFree, -1, IPC_NOWAIT}};
  while (semop(id, pay, 2) == 0) {
  }
  const int64_t deadline = platform_monotonic_ms() + timeout_ms;
  for (;;) {
    const int64_t left = deadline - platform_monotonic_ms();
    if (left < 0) return LimitTake::timed_out;
    sembuf take[] = {{kLimitFree, -1, SEM_UNDO}, {kLimitOwed, 0, 0}};
    const timespec wait = span(left);
    if (semtimedop(id, take, 2, &wait) == 0) return LimitTake::taken;
    if (errno == EAGAIN) return LimitTake::timed_out;
    if (errno != EINTR) {
      error = errno;
      return LimitTake::failed;
    }
  }
}

void platform_limit_give(int id) {
  // While a lowered limit withdraws slots this one is withdrawn: the kernel forgets the
  // give-back it would make at exit, and the free count stays.
  sembuf withdraw[] = {{kLimitOwed, -1, IPC_NOWAIT}, {kLimitFree, 1, SEM_UNDO}, {kLimitFree, -1, 0}};
  if (semop(id, withdraw, 3) == 0) return;
  sembuf give{kLimitFree, 1, SEM_UNDO};
  while (semop(id, &give, 1) != 0 && errno == EINTR) {
  }
}

}  // namespace kovra
