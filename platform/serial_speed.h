// Serial speeds outside the standard table (termios2 with BOTHER): apart from
// serial_port, as the kernel's termios2 record and the C library's termios cannot share
// one file.
#pragma once

#include <cstdint>

namespace kovra {

// Sets both speeds of the port to `baud`; false when refused.
bool platform_serial_set_other_speed(int fd, int64_t baud);
// The output speed as the kernel keeps it; -1 when it cannot be read.
int64_t platform_serial_other_speed(int fd);

}  // namespace kovra
