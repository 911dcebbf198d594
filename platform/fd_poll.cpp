#include "platform/fd_poll.h"

#include <poll.h>

#include <cerrno>
#include <cstddef>

namespace kovra {

int platform_poll_readable(const std::vector<int>& fds, std::vector<uint8_t>& ready, int64_t timeout_ms) {
  std::vector<pollfd> set(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) set[i] = pollfd{fds[i], POLLIN, 0};
  const int wait = timeout_ms < 0 ? -1 : int(timeout_ms > 60000 ? 60000 : timeout_ms);
  const int n = poll(set.data(), nfds_t(set.size()), wait);
  ready.assign(fds.size(), 0);
  if (n <= 0) return n < 0 && errno != EINTR ? -1 : 0;
  for (size_t i = 0; i < fds.size(); ++i) ready[i] = set[i].fd >= 0 && set[i].revents != 0;
  return n;
}

}  // namespace kovra
