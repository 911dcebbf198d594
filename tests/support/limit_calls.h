// The calls on a counting limit's semaphore set (platform/counting_limit) that only tests
// make, straight to the system: what the set of a key is now, and its removal.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdint>

#include "platform/counting_limit.h"

namespace kovra::test {

// What the semaphore set of a key is: false when there is none.
struct LimitState {
  int id = -1;
  unsigned mode = 0;  // permission bits
  int limit = 0;
  int free_slots = 0;
  int owed = 0;     // held slots that a lowered limit withdraws when they are given back
  int waiting = 0;  // processes waiting for a slot
};

inline bool limit_state(uint32_t key, LimitState& state) {
  const int id = semget(key_t(key), 0, 0);
  semid_ds info{};
  union {  // the argument of semctl, which the C library leaves to its callers
    int value;
    semid_ds* state;
  } argument{};
  argument.state = &info;
  if (id < 0 || semctl(id, 0, IPC_STAT, argument) != 0 || info.sem_nsems < kLimitSemaphores) return false;
  state.id = id;
  state.mode = info.sem_perm.mode & 0777;
  state.limit = semctl(id, kLimitCount, GETVAL);
  state.free_slots = semctl(id, kLimitFree, GETVAL);
  state.owed = semctl(id, kLimitOwed, GETVAL);
  state.waiting = semctl(id, kLimitFree, GETNCNT) + semctl(id, kLimitOwed, GETZCNT);
  return true;
}

// Removes the semaphore set of a key; false when there is none.
inline bool limit_remove(uint32_t key) {
  const int id = semget(key_t(key), 0, 0);
  return id >= 0 && semctl(id, 0, IPC_RMID) == 0;
}

}  // namespace kovra::test
