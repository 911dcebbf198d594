/*
 * Sets up and tears down the shared memory through which two processes exchange bytes, and guards
 * its header with a lock made of an owner process id and a depth. Opening creates the area as side
 * A or joins an existing one as side B; closing clears the side and unlinks the area once neither
 * side remains. The open/close lock comes before the channel lock in both. Sides and fill counts
 * live in the shared header, so they are changed under the channel lock.
 */
#include "engine/devices/rt_dev_mem_area.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_proc_control.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/process.h"

namespace kovra {

namespace {

// The longest file name in /dev/shm.
constexpr std::size_t kMaxObjectName = 255;
// How often a wait for the channel lock asks whether its owner is still alive.
constexpr int64_t kOwnerCheckMs = 100;

int32_t self() { return int32_t(platform_process_id()); }

std::atomic_ref<int32_t> owner_word(const MemArea& area) { return std::atomic_ref<int32_t>(rt_dev_mem_header(area).owner); }

// OPEN and CLOSE of channels, one at a time across the instance, so that no area is
// unlinked while another process attaches to it.
class OpenCloseLock {
 public:
  OpenCloseLock() {
    static FileLockMutex mutex;
    bool created = false;
    if (!mutex.is_open() && !mutex.open(rt_proc_run_path("mem.lock"), created)) return;
    mutex.lock(-1, 50, std::max<int32_t>(1, settings_spin_timeout()), db_wait_checks);
    held_ = &mutex;
  }
  ~OpenCloseLock() {
    if (held_ != nullptr) held_->unlock();
  }
  OpenCloseLock(const OpenCloseLock&) = delete;
  OpenCloseLock& operator=(const OpenCloseLock&) = delete;

 private:
  FileLockMutex* held_ = nullptr;
};

// The lock around a step; let go on every way out.
struct ChannelLock {
  explicit ChannelLock(const MemArea& area) : area(area) { rt_dev_mem_lock(area); }
  ~ChannelLock() { rt_dev_mem_unlock(area); }
  const MemArea& area;
};

bool alive(int32_t pid) { return pid == self() || rt_proc_alive(pid); }

// A header this process can trust: the capacity in range, and the queues within the
// mapping.
bool well_formed(const MemArea& area) {
  if (area.region.view == nullptr || area.region.size < sizeof(MemHeader)) return false;
  const int32_t capacity = rt_dev_mem_header(area).capacity;
  // Both queues must fit behind the header: a capacity of 65536 needs 131072 bytes plus the
  // header.
  return capacity >= kMemMinCapacity && capacity <= kMemMaxCapacity &&
         area.region.size >= 2 * std::size_t(capacity) + sizeof(MemHeader);
}

// Unmaps this process's view only; the name and the other side's mapping stay.
void forget(MemArea& area) {
  platform_shm_close(area.region);
  area.side = MemSide::none;
}

// True with `created` unset means an existing area was attached: its header is left alone and the
// caller still has to find a side.
bool make_fresh(MemArea& area, int32_t capacity) {
  const std::size_t size = 2 * std::size_t(capacity) + sizeof(MemHeader);
  if (!platform_shm_open(area.name.c_str(), size, ShmOpen::create_or_attach_whole, area.region)) return false;
  if (!area.region.created) return true;
  if (area.region.view == nullptr) {
    platform_shm_unlink(area.name.c_str());
    forget(area);
    return false;
  }
  // Zeroes leave the lock free, side B absent and both queues empty.
  std::memset(area.region.view, 0, sizeof(MemHeader));
  MemHeader& h = rt_dev_mem_header(area);
  h.side_a = self();
  h.capacity = capacity;
  area.side = MemSide::a;
  return true;
}

}  // namespace

std::string rt_dev_mem_area_name(std::string_view channel) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  if (channel.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return {};
  std::string name = "/Kovra-" + util_instance_name() + "-MEM-" + std::string(channel);
  // The leading slash is not counted, so 255 characters may follow it; a longer name gives an
  // empty string, which fails the OPEN.
  return name.size() - 1 > kMaxObjectName ? std::string() : name;
}

MemHeader& rt_dev_mem_header(const MemArea& area) { return *static_cast<MemHeader*>(area.region.view); }

char* rt_dev_mem_queue(const MemArea& area, MemSide from) {
  char* queues = static_cast<char*>(area.region.view) + sizeof(MemHeader);
  return from == MemSide::a ? queues : queues + rt_dev_mem_header(area).capacity;
}

void rt_dev_mem_lock(const MemArea& area) {
  MemHeader& h = rt_dev_mem_header(area);
  std::atomic_ref<int32_t> owner = owner_word(area);
  // A nested lock by the owning process only raises the depth, and needs its own unlock.
  if (owner.load(std::memory_order_acquire) == self()) {
    ++h.depth;
    return;
  }
  int64_t next_check = platform_monotonic_ms() + kOwnerCheckMs;
  for (;;) {
    // A failed exchange overwrites this with the owner it found, so it is reset on each round.
    int32_t expected = 0;
    if (owner.compare_exchange_strong(expected, self(), std::memory_order_acquire)) break;
    if (platform_monotonic_ms() >= next_check) {
      // The exchange succeeds only while the dead owner's id is still there, so just one waiter
      // takes the lock over.
      if (!alive(expected) && owner.compare_exchange_strong(expected, self(), std::memory_order_acquire)) break;
      next_check = platform_monotonic_ms() + kOwnerCheckMs;
    }
    platform_sleep_ms(std::max<int32_t>(1, settings_spin_timeout()));
    db_wait_checks();
  }
  h.depth = 1;
}

void rt_dev_mem_unlock(const MemArea& area) {
  MemHeader& h = rt_dev_mem_header(area);
  if (--h.depth <= 0) {
    // Written before the release store, while the header still belongs to this process.
    h.depth = 0;
    owner_word(area).store(0, std::memory_order_release);
  }
}

MemSide rt_dev_mem_side_now(const MemArea& area, bool check_alive) {
  MemHeader& h = rt_dev_mem_header(area);
  // A dead side A ends the channel for B too, whereas a dead B leaves A waiting for a new partner.
  if (check_alive && h.side_a != 0 && !alive(h.side_a)) h.side_a = h.side_b = h.fill_ab = h.fill_ba = 0;
  if (check_alive && h.side_b != 0 && !alive(h.side_b)) h.side_b = h.fill_ab = h.fill_ba = 0;
  if (h.side_a == self()) return MemSide::a;
  if (h.side_b == self()) return MemSide::b;
  return MemSide::none;
}

// Tests only for a recorded id; a dead partner counts until rt_dev_mem_side_now clears it.
bool rt_dev_mem_peer_present(const MemArea& area, MemSide side) {
  const MemHeader& h = rt_dev_mem_header(area);
  return side == MemSide::a ? h.side_b != 0 : h.side_a != 0;
}

bool rt_dev_mem_area_open(MemArea& area, int32_t capacity) {
  const OpenCloseLock serial;
  if (!make_fresh(area, capacity)) return false;
  if (area.side == MemSide::a) return true;
  if (!well_formed(area)) {
    forget(area);
    return false;
  }
  bool abandoned = false;
  {
    const ChannelLock lock(area);
    MemHeader& h = rt_dev_mem_header(area);
    // Called to clear dead sides, so the tests below see only live ones.
    rt_dev_mem_side_now(area, true);
    if (h.side_a == 0) {
      abandoned = true;
    } else if (h.side_b == 0) {
      h.side_b = self();
      h.fill_ba = 0;
      area.side = MemSide::b;
    }
  }
  // Runs after the channel lock is released, because the unlock still writes to the mapping that
  // forget removes.
  if (abandoned) {
    // No live side A: the area is left over. A fresh one takes its name.
    platform_shm_unlink_if_same(area.name.c_str(), area.region);
    forget(area);
    return make_fresh(area, capacity) && area.side == MemSide::a;
  }
  if (area.side == MemSide::none) forget(area);  // a live side B is there already
  return area.side != MemSide::none;
}

void rt_dev_mem_area_close(MemArea& area) {
  const OpenCloseLock serial;
  bool empty = false;
  {
    const ChannelLock lock(area);
    MemHeader& h = rt_dev_mem_header(area);
    switch (rt_dev_mem_side_now(area, true)) {
      case MemSide::a: h.side_a = h.side_b = h.fill_ab = h.fill_ba = 0; break;
      case MemSide::b: h.side_b = h.fill_ab = h.fill_ba = 0; break;
      case MemSide::none: break;
    }
    // Read under the lock; with A still present the area stays for another B.
    empty = h.side_a == 0 && h.side_b == 0;
  }
  // An area made afresh under the name since is another channel's: it stays.
  if (empty) platform_shm_unlink_if_same(area.name.c_str(), area.region);
  forget(area);
}

}  // namespace kovra
