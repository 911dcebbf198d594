// Anonymous pipes between this process and a child it starts: the child's end is
// passed to it as a standard handle (platform_spawn), this process's end does not block,
// so that its waits can serve safe points and watch the child.
#pragma once

#include <cstddef>

namespace kovra {

struct PipeEnds {
  int read_fd = -1;
  int write_fd = -1;
};

// Which end this process keeps.
enum class PipeSide { read, write };

// A pipe whose ends are close-on-exec; the end on `kept` does not block. False (errno
// kept) when none can be made.
bool platform_pipe_open(PipeEnds& pipe, PipeSide kept);
// Closes a descriptor and marks it closed (-1); nothing for -1.
void platform_fd_close(int& fd);

enum class PipeIo {
  done,     // bytes moved
  waiting,  // nothing can move now
  gone,     // the other end is closed: EPIPE on a write, the end of data on a read
  failed,   // another error
};

// Writes what the pipe takes now, without waiting; `written` counts it. EPIPE never
// raises SIGPIPE.
PipeIo platform_pipe_write(int fd, const char* bytes, std::size_t length, std::size_t& written);
// Reads up to `capacity` bytes that are there now, without waiting; `got` counts them.
PipeIo platform_pipe_read(int fd, char* buffer, std::size_t capacity, std::size_t& got);

}  // namespace kovra
