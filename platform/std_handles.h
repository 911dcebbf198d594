// The process's standard input and output (descriptors 0 and 1), for the standard-handle
// device: reads that wait a bounded time so the caller can serve its safe points, and
// writes that never raise SIGPIPE.
#pragma once

#include <cstddef>

namespace kovra {

inline constexpr long kStdReadWaiting = -1;

// Reads what standard input has, up to `capacity` bytes, waiting at most `wait_ms`
// milliseconds for it: the count (> 0), 0 at the end of input (a read error counts as
// the end), or kStdReadWaiting when nothing came in time or a signal broke the wait.
long platform_std_read(void* buffer, std::size_t capacity, int wait_ms);
// Writes every byte to standard output, repeating short and interrupted writes; false
// when the output is gone (a closed pipe or another error).
bool platform_std_write(const void* bytes, std::size_t length);
// Writes every byte it can to standard error, repeating short and interrupted writes;
// for messages of last resort, so a failure is not told.
void platform_std_error_write(const void* bytes, std::size_t length);
// Points standard error at /dev/null: a later message of last resort (or a sanitizer's
// report) then never fails on a pipe whose reader has gone.
void platform_std_error_to_null();
// For the very start of a program, before anything opens a file: a standard descriptor
// (0, 1, 2) that is closed gets /dev/null, so no later open lands on it and is taken
// for standard input or output; whether standard output was closed is remembered until
// the next call.
void platform_std_reserve();
// True when standard output is open and was not found closed by platform_std_reserve.
bool platform_std_output_open();
// True when standard error is another file than standard output (not the same terminal,
// pipe or file, or standard output closed): a message shown on standard output is then
// not yet on standard error.
bool platform_std_error_apart();

}  // namespace kovra
