// Output of a program that writes its whole answer to a descriptor (the web gateway's
// response to standard output): one write at a time, with a bounded wait when the
// descriptor takes nothing now, and a broken pipe that never ends the process.
#pragma once

#include <cstddef>

namespace kovra {

inline constexpr int kStdOutputFd = 1;

enum class OutputWrite {
  taken,    // `written` bytes (at least one) went out
  nothing,  // the descriptor took no byte: a 0-byte write, or EAGAIN after a wait
  gone,     // another error, such as EPIPE when the reader has left
};

// Writes up to `length` bytes to `fd` once; an interrupted write is repeated. When the
// descriptor does not take bytes now (EAGAIN), waits at most `wait_ms` for it to become
// writable and tries once more.
OutputWrite platform_output_write(int fd, const void* bytes, std::size_t length, int wait_ms, std::size_t& written);

// SIGPIPE is ignored from now on in the whole process: a write to a pipe or socket whose
// reader is gone fails with EPIPE.
void platform_ignore_broken_pipe();

}  // namespace kovra
