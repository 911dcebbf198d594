/*
 * Makes pipes and moves bytes through their non-blocking ends: the writer loops until the pipe is
 * full or the bytes run out, while the reader returns after its first successful read.
 */
#include "platform/pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/held_broken_pipe.h"

namespace kovra {

bool platform_pipe_open(PipeEnds& pipe, PipeSide kept) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const int own = kept == PipeSide::read ? fds[0] : fds[1];
  // Each end is an open file description of its own: the child's stays blocking.
  const int flags = fcntl(own, F_GETFL);
  if (flags < 0 || fcntl(own, F_SETFL, flags | O_NONBLOCK) != 0) {
    // close may overwrite errno, and the caller is to see why fcntl failed.
    const int error = errno;
    close(fds[0]);
    close(fds[1]);
    errno = error;
    return false;
  }
  pipe.read_fd = fds[0];
  pipe.write_fd = fds[1];
  return true;
}

void platform_fd_close(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

PipeIo platform_pipe_write(int fd, const char* bytes, std::size_t length, std::size_t& written) {
  HeldBrokenPipe held;
  written = 0;
  while (written < length) {
    const ssize_t n = write(fd, bytes + written, length - written);
    if (n >= 0) {
      written += std::size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    // With 4096 of 10000 bytes written this is `done`; a next call that moves none gives
    // `waiting`.
    if (errno == EAGAIN) return written > 0 ? PipeIo::done : PipeIo::waiting;
    if (errno != EPIPE) return PipeIo::failed;
    held.broke();
    return PipeIo::gone;
  }
  return PipeIo::done;
}

PipeIo platform_pipe_read(int fd, char* buffer, std::size_t capacity, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, capacity);
    if (n > 0) {
      got = std::size_t(n);
      return PipeIo::done;
    }
    // `capacity` must be above 0, since a zero-length read also returns 0 and would pass for the
    // end of data.
    if (n == 0) return PipeIo::gone;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? PipeIo::waiting : PipeIo::failed;
  }
}

}  // namespace kovra
