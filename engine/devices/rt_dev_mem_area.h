// The shared area of a channel device: a POSIX shared-memory object of the instance
// ("/Kovra-<instance>-MEM-<name>") that holds a header and one byte queue per
// direction, the channel lock in its header, and the making, joining and leaving of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shared_memory.h"

namespace kovra {

// The header at the start of the area; the queues follow it, each `capacity` bytes,
// A to B first. Every field but `owner` is read and written under the channel lock.
struct MemHeader {
  int32_t side_a;    // process id of side A, the creator; 0 when gone
  int32_t side_b;    // process id of side B; 0 while there is none
  int32_t capacity;  // of each queue in bytes
  int32_t owner;     // process id of the holder of the channel lock, 0 when free
  int32_t depth;     // nested acquisitions by the owner
  int32_t fill_ab;   // bytes waiting from A to B, at the start of queue 1, oldest first
  int32_t fill_ba;   // bytes waiting from B to A, likewise in queue 2
};
static_assert(sizeof(MemHeader) == 28);

inline constexpr int32_t kMemMinCapacity = 512;
inline constexpr int32_t kMemMaxCapacity = 1048576;

enum class MemSide { none, a, b };

struct MemArea {
  std::string name;  // of the shared-memory object
  ShmRegion region;
  MemSide side = MemSide::none;  // the side this process took at OPEN
};

// The object name of a channel, empty when the channel name cannot make one (a "/" or
// NUL in it, or too long for a name in /dev/shm).
std::string rt_dev_mem_area_name(std::string_view channel);

// Makes the area as side A with `capacity`, or joins it as side B; an area whose side
// A is gone is unlinked and made afresh. False (nothing kept) when the area cannot be
// made or mapped, is malformed, or has a live side B already.
bool rt_dev_mem_area_open(MemArea& area, int32_t capacity);
// Leaves the area under the channel lock: side A takes both sides out, side B itself
// and both queues' bytes; the area is unlinked when no side is left in it. Unmaps it.
void rt_dev_mem_area_close(MemArea& area);

MemHeader& rt_dev_mem_header(const MemArea& area);
// The queue that `from` writes to.
char* rt_dev_mem_queue(const MemArea& area, MemSide from);

// The channel lock: recursive for its owner; waits in SpinTimeout sleeps that run the
// wait checks, and takes the lock from an owner that is no longer alive (checked every
// 100 ms of the wait). The release stores with release order.
void rt_dev_mem_lock(const MemArea& area);
void rt_dev_mem_unlock(const MemArea& area);

// Under the lock: the side this process is in the header now (none after side A left or
// took it out), and whether the other side is there. A peer that is no longer alive is
// taken out of the header when `check_alive` asks for it: a dead side A counts as
// closed (this side is none then), a dead side B as gone.
MemSide rt_dev_mem_side_now(const MemArea& area, bool check_alive);
bool rt_dev_mem_peer_present(const MemArea& area, MemSide side);

}  // namespace kovra
