// One wait over many descriptors: sockets, pipes and pidfds (readable when their
// process has ended).
#pragma once

#include <cstdint>
#include <vector>

namespace kovra {

// Waits up to `timeout_ms` (negative: no limit) until at least one of `fds` is readable,
// at its end or in error; `ready[i]` tells which (resized to match). Negative entries
// are skipped. Returns how many are ready: 0 at the time-out or when a signal cut the
// wait short, -1 on failure.
int platform_poll_readable(const std::vector<int>& fds, std::vector<uint8_t>& ready, int64_t timeout_ms);
// The same for two descriptors, allocating nothing (for a thread that only waits): bit 1
// set when `first` is readable (or at its end), bit 2 when `second` is; a negative one is
// never ready. 0 at the time-out or on EINTR, -1 on failure.
int platform_poll_two_readable(int first, int second, int64_t timeout_ms);
// The same, and `writable` (skipped when negative) counts as ready once it can be
// written or its reader is gone; its readiness is the last entry of `ready`.
int platform_poll_readable_or_writable(const std::vector<int>& fds, int writable, std::vector<uint8_t>& ready,
                                       int64_t timeout_ms);

// A descriptor that becomes readable once signalled (an eventfd, close-on-exec,
// non-blocking): a wait that blocks on other descriptors watches it too, to be woken for
// something else. -1 when it cannot be made.
int platform_wake_open();
// Makes it readable; safe in a signal handler.
void platform_wake_signal(int fd);
// Makes it unreadable again.
void platform_wake_drain(int fd);

}  // namespace kovra
