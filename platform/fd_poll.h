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
// The same, and `writable` (skipped when negative) counts as ready once it can be
// written or its reader is gone; its readiness is the last entry of `ready`.
int platform_poll_readable_or_writable(const std::vector<int>& fds, int writable, std::vector<uint8_t>& ready,
                                       int64_t timeout_ms);

}  // namespace kovra
