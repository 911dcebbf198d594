/*
 * Waits on several descriptors at once with poll, and uses an eventfd to end such a wait from
 * elsewhere. The vector waits build their set with readable_set and pass it to poll_set, which
 * fills one flag per entry. One call waits a minute at most: a limit of 90000 polls for 60000 and
 * may then return 0.
 */
#include "platform/fd_poll.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kovra {

namespace {

// poll's wait: none for a negative limit, at most a minute a call.
int wait_ms(int64_t timeout_ms) { return timeout_ms < 0 ? -1 : int(timeout_ms > 60000 ? 60000 : timeout_ms); }

int poll_set(std::vector<pollfd>& set, std::vector<uint8_t>& ready, int64_t timeout_ms) {
  const int n = poll(set.data(), nfds_t(set.size()), wait_ms(timeout_ms));
  // Cleared before the result is looked at, so a time-out or failure leaves no stale flags.
  ready.assign(set.size(), 0);
  if (n <= 0) return n < 0 && errno != EINTR ? -1 : 0;
  // poll reports hang-up and errors unasked, so any revents bit counts as ready.
  for (size_t i = 0; i < set.size(); ++i) ready[i] = set[i].fd >= 0 && set[i].revents != 0;
  return n;
}

std::vector<pollfd> readable_set(const std::vector<int>& fds) {
  std::vector<pollfd> set(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) set[i] = pollfd{fds[i], POLLIN, 0};
  return set;
}

}  // namespace

int platform_poll_readable(const std::vector<int>& fds, std::vector<uint8_t>& ready, int64_t timeout_ms) {
  std::vector<pollfd> set = readable_set(fds);
  return poll_set(set, ready, timeout_ms);
}

int platform_poll_two_readable(int first, int second, int64_t timeout_ms) {
  pollfd two[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  const int n = poll(two, 2, wait_ms(timeout_ms));
  if (n <= 0) return n < 0 && errno != EINTR ? -1 : 0;
  return (two[0].revents != 0 ? 1 : 0) | (two[1].revents != 0 ? 2 : 0);
}

int platform_poll_readable_or_writable(const std::vector<int>& fds, int writable, std::vector<uint8_t>& ready,
                                       int64_t timeout_ms) {
  std::vector<pollfd> set = readable_set(fds);
  // Added last, so the indexes of `fds` still match those of `ready`.
  set.push_back(pollfd{writable, POLLOUT, 0});
  return poll_set(set, ready, timeout_ms);
}

int platform_wake_open() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void platform_wake_signal(int fd) {
  const uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // Full (it is readable already) or closed: nothing to do either way.
  }
}

// One read takes the whole count and resets it to 0, so one drain answers several signals.
void platform_wake_drain(int fd) {
  uint64_t count = 0;
  if (fd >= 0 && read(fd, &count, sizeof count) < 0) {
    // Not signalled: nothing to take.
  }
}

}  // namespace kovra
