/*
 * Reads and writes the three standard descriptors directly, without stdio buffering, and keeps
 * them usable when the program was started with some of them closed. One flag, set by the reserve
 * step, remembers that output was closed, because afterwards descriptor 1 looks open.
 */
#include "platform/std_handles.h"

#include "platform/held_broken_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <ctime>

namespace kovra {

namespace {

bool g_output_closed_at_start = false;

}  // namespace

long platform_std_read(void* buffer, std::size_t capacity, int wait_ms) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  const int ready = poll(&input, 1, wait_ms);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return kStdReadWaiting;
  // A hang-up is not treated as the end here: read still delivers what is left in the pipe and
  // then returns 0. `capacity` must be above 0, or that 0 would pass for the end of input.
  if (ready < 0 || (input.revents & POLLNVAL) != 0) return 0;
  const ssize_t n = read(STDIN_FILENO, buffer, capacity);
  if (n < 0) return errno == EINTR || errno == EAGAIN ? kStdReadWaiting : 0;
  return long(n);
}

bool platform_std_write(const void* bytes, std::size_t length) {
  // Declared before the first write so that it covers the whole loop, and told when a write ends
  // in EPIPE.
  HeldBrokenPipe held;
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t n = write(STDOUT_FILENO, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) held.broke();
      return false;
    }
    p += n;
    length -= std::size_t(n);
  }
  return true;
}

void platform_std_error_write(const void* bytes, std::size_t length) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t n = write(STDERR_FILENO, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    length -= std::size_t(n);
  }
}

void platform_std_error_to_null() {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  dup2(null_fd, STDERR_FILENO);
  close(null_fd);
}

void platform_std_reserve() {
  // Must come before the loop, which may itself open descriptor 1.
  g_output_closed_at_start = fcntl(STDOUT_FILENO, F_GETFD) == -1;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // open takes the lowest free number, so going upwards from 0 it normally lands on `fd` itself,
    // which must then stay open.
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

bool platform_std_output_open() { return !g_output_closed_at_start && fcntl(STDOUT_FILENO, F_GETFD) != -1; }

bool platform_std_error_apart() {
  struct stat error {}, output {};
  if (fstat(STDERR_FILENO, &error) != 0) return false;
  if (!platform_std_output_open() || fstat(STDOUT_FILENO, &output) != 0) return true;
  // After a redirection such as 2>&1 both descriptors show the same device and inode, giving
  // false.
  return error.st_dev != output.st_dev || error.st_ino != output.st_ino;
}

}  // namespace kovra
