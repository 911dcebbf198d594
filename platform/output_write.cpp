/*
 * Sends bytes with one write first and polls only after EAGAIN, so a descriptor that is ready
 * costs a single system call.
 */
#include "platform/output_write.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kovra {

namespace {

ssize_t write_once(int fd, const void* bytes, std::size_t length) {
  ssize_t n;
  do {
    n = ::write(fd, bytes, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

OutputWrite platform_output_write(int fd, const void* bytes, std::size_t length, int wait_ms, std::size_t& written) {
  written = 0;
  ssize_t n = write_once(fd, bytes, length);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    pollfd one{fd, POLLOUT, 0};
    while (::poll(&one, 1, wait_ms) < 0 && errno == EINTR) {
    }
    // Poll's result is not needed: after readiness, timeout or hang-up alike, this write tells the
    // outcome.
    n = write_once(fd, bytes, length);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return OutputWrite::nothing;
  }
  if (n < 0) return OutputWrite::gone;
  if (n == 0) return OutputWrite::nothing;
  // Can be less than `length`: 4096 of 10000 leaves 5904 for another call.
  written = std::size_t(n);
  return OutputWrite::taken;
}

void platform_ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kovra
