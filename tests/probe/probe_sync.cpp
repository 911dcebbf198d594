// Probe commands for the mutex table and the event slot table: hold, take, count,
// release and wait as another process of the test instance.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_mutex_slot.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"
#include "tests/probe/probe_commands.h"
#include "tests/support/waits.h"

namespace kovra {

namespace {

constexpr int64_t kWaitLimitMs = test::kHangMs;

MutexSlotIndex slot_arg(const char* text) { return MutexSlotIndex(std::atoi(text)); }

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// mutex-hold <hold ms, -1 = until killed> <slot>...: takes each slot (a slot named
// twice is taken twice), says "ready", then releases everything and closes.
int mutex_hold(int argc, char** argv) {
  mutex_table_open();
  for (int i = 3; i < argc; ++i) mutex_acquire(slot_arg(argv[i]));
  say("ready");
  const int64_t hold_ms = std::atoll(argv[2]);
  if (hold_ms < 0)
    for (;;) pause();
  platform_sleep_ms(hold_ms);
  for (int i = argc - 1; i >= 3; --i) mutex_release(slot_arg(argv[i]));
  mutex_table_close();
  return 0;
}

// mutex-try <slot> <timeout ms>: prints taken=1 or taken=0; a taken slot is given back.
int mutex_try(const char* slot, const char* timeout_ms) {
  const bool taken = mutex_acquire_quiet(slot_arg(slot), std::atoll(timeout_ms));
  std::printf("taken=%d\n", taken ? 1 : 0);
  if (taken) mutex_release(slot_arg(slot));
  mutex_table_close();
  return 0;
}

// mutex-wait <slot>: says "ready", waits for the slot without limit, says "taken",
// gives it back and closes.
int mutex_wait(const char* slot) {
  mutex_table_open();
  say("ready");
  mutex_acquire(slot_arg(slot));
  say("taken");
  mutex_release(slot_arg(slot));
  mutex_table_close();
  return 0;
}

// mutex-count <counter name format> <times> <processes> [<hold us>]: waits until all the
// counting processes have arrived, so that they overlap, then adds 1 to a shared counter
// under mutex_lock each time: a plain read, the hold (busy, default 0) and a plain write.
// Prints how its waits went: "spun=N slept=N". The memory is {counter, arrivals}.
int mutex_count(int argc, char** argv) {
  NamedSharedMemory counter;
  shm_object_name(counter.name, argv[2]);
  counter.size = 2 * sizeof(int64_t);
  if (!shm_map(counter) || !counter.view) return 1;
  auto* value = static_cast<int64_t*>(counter.view);
  const int64_t hold_ns = argc > 5 ? std::atoll(argv[5]) * 1000 : 0;
  std::atomic_ref<int64_t> arrivals(value[1]);
  arrivals.fetch_add(1);
  if (!platform_poll_wait(kWaitLimitMs, 1, [&] { return arrivals.load() >= std::atoll(argv[4]); }, nullptr))
    return 1;
  for (int i = std::atoi(argv[3]); i > 0; --i) {
    mutex_acquire(mutex_lock);
    const int64_t seen = std::atomic_ref<int64_t>(*value).load(std::memory_order_relaxed);
    for (const int64_t until = platform_monotonic_ns() + hold_ns; platform_monotonic_ns() < until;) {
    }
    std::atomic_ref<int64_t>(*value).store(seen + 1, std::memory_order_relaxed);
    mutex_release(mutex_lock);
  }
  const MutexWaitCounts& waits = mutex_wait_counts();
  std::printf("spun=%lld slept=%lld\n", static_cast<long long>(waits.spun.load()),
              static_cast<long long>(waits.slept.load()));
  mutex_table_close();
  return 0;
}

// mutex-release <slot> <times>: releases a slot this process does not hold.
int mutex_stray_release(const char* slot, const char* times) {
  mutex_table_open();
  for (int i = std::atoi(times); i > 0; --i) mutex_release(slot_arg(slot));
  std::printf("pid=%d\n", int(getpid()));
  mutex_table_close();
  return 0;
}

// mutex-open-after-own-hold <slot>...: marks the slots held under this process's id,
// as a dead process with the same id would have left them, then opens the table and
// prints each slot's owner.
int mutex_open_after_own_hold(int argc, char** argv) {
  NamedSharedMemory raw;
  shm_object_name(raw.name, kShmMutexTable);
  raw.size = sizeof(MutexTable);
  if (!shm_map(raw) || !raw.view) return 1;
  auto* table = static_cast<MutexTable*>(raw.view);
  for (int i = 2; i < argc; ++i) table->slots[std::atoi(argv[i])] = MutexSlot{int32_t(getpid()), 3, 0, 0};
  mutex_table_open();
  std::printf("pid=%d\n", int(getpid()));
  for (int i = 2; i < argc; ++i) std::printf("owner=%d\n", int(table->slots[std::atoi(argv[i])].owner));
  mutex_table_close();
  return 0;
}

// mutex-take-and-close <slot>...: takes the slots and ends through the table's close.
int mutex_take_and_close(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) mutex_acquire(slot_arg(argv[i]));
  mutex_table_close();
  return 0;
}

// event-raise <databases> <slot>...: raises each slot once.
int event_raise(int argc, char** argv) {
  rt_event_table_open(std::atoi(argv[2]));
  for (int i = 3; i < argc; ++i) rt_event_raise(std::atoi(argv[i]));
  return 0;
}

// event-wait <databases> <slot a> <slot b>: watches both slots, says "ready", then
// waits slice by slice and prints got=<slot>, or got=-1 at the hang bound.
int event_wait(char** argv) {
  rt_event_table_open(std::atoi(argv[2]));
  const EventWatch a = rt_event_watch(std::atoi(argv[3]));
  const EventWatch b = rt_event_watch(std::atoi(argv[4]));
  say("ready");
  const int64_t limit = platform_monotonic_ms() + kWaitLimitMs;
  int got = -1;
  while (got < 0 && platform_monotonic_ms() < limit) got = rt_event_wait_any(a, b);
  std::printf("got=%d\n", got);
  return 0;
}

}  // namespace

int probe_sync_command(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "mutex-hold" && argc >= 4) return mutex_hold(argc, argv);
  if (command == "mutex-try" && argc == 4) return mutex_try(argv[2], argv[3]);
  if (command == "mutex-wait" && argc == 3) return mutex_wait(argv[2]);
  if (command == "mutex-count" && (argc == 5 || argc == 6)) return mutex_count(argc, argv);
  if (command == "mutex-release" && argc == 4) return mutex_stray_release(argv[2], argv[3]);
  if (command == "mutex-open-after-own-hold" && argc >= 3) return mutex_open_after_own_hold(argc, argv);
  if (command == "mutex-take-and-close" && argc >= 3) return mutex_take_and_close(argc, argv);
  if (command == "event-raise" && argc >= 4) return event_raise(argc, argv);
  if (command == "event-wait" && argc == 5) return event_wait(argv);
  return kProbeUnknownCommand;
}

}  // namespace kovra
