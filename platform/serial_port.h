// Serial ports that M code opens as devices: termios in raw mode on a path, line
// settings read back after writing, non-blocking transfers with bounded waits, the
// modem lines, flow, breaks, the error counters, and their conversion to the bits the
// device reports (the modem status and the communication error bits of the system the
// device was made for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra {

// Line settings to change; a field left at -1 keeps the port's own.
struct SerialSettings {
  int64_t baud = -1;
  int byte_size = -1;     // 5 to 8
  int parity = -1;        // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int parity_check = -1;  // 0 or 1
  int stop_bits = -1;     // 0 one, 1 one and a half (two on the line), 2 two
  int cts_flow = -1;      // 0 or 1: hardware flow control
  int out_x = -1;         // 0 or 1: XON/XOFF control of output
  int in_x = -1;          // 0 or 1: XON/XOFF control of input
  int xon_char = -1;      // 0 to 255
  int xoff_char = -1;     // 0 to 255
};

// Opens the port for reading and writing without waiting, close-on-exec and never as
// the controlling terminal, held exclusively (TIOCEXCL and a flock without waiting) and
// put in raw mode with the receiver on and the modem lines ignored. -1 with `error` when
// any step is refused (the descriptor is then closed).
int platform_serial_open(const std::string& path, int& error);
void platform_serial_close(int fd);

// Writes the settings and reads them back: false when a step is refused or the port
// did not take every change.
bool platform_serial_apply(int fd, const SerialSettings& settings);
// The speed the port runs at (output speed); -1 when it cannot be read.
int64_t platform_serial_speed(int fd);

enum class SerialLine { dtr, rts };
// Raises or drops a modem line; false when the port refuses (no modem lines).
bool platform_serial_set_line(int fd, SerialLine line, bool on);
// The modem lines as TIOCM bits; false when the port has none.
bool platform_serial_modem_lines(int fd, int& lines);
// The modem status bits: CTS 16, DSR 32, RING 64, RLSD 128 from the TIOCM bits.
int platform_serial_modem_status(int lines);

// Suspends (false) or resumes (true) output; false when refused.
bool platform_serial_output_flow(int fd, bool on);
// Starts (true) or ends (false) a break; false when refused.
bool platform_serial_break(int fd, bool on);
// Discards what waits to be read and to be sent; false when refused.
bool platform_serial_purge(int fd);
// The bytes that wait to be sent; false when it cannot be told.
bool platform_serial_output_pending(int fd, int& bytes);

// The error counters of the port (zero for a port without counters).
struct SerialCounts {
  int64_t frame = 0, overrun = 0, parity = 0, brk = 0, buf_overrun = 0;
};
SerialCounts platform_serial_counts(int fd);
// The errors between two readings as bits: buffer overrun 1, overrun 2, parity 4,
// frame 8, break 16.
int platform_serial_error_bits(const SerialCounts& before, const SerialCounts& now);

// Waits up to `timeout_ms` until the port can be read (or written): 1 ready (also when
// the port failed: the transfer then tells), 0 at the time-out or on a signal, -1 when
// the wait failed.
int platform_serial_wait(int fd, bool for_write, int timeout_ms);
// Transfers without waiting: the bytes moved, 0 when none could be, -1 with `error` on
// failure (EIO: the port or the other side is gone).
long platform_serial_read(int fd, char* bytes, std::size_t size, int& error);
long platform_serial_write(int fd, const char* bytes, std::size_t size, int& error);

}  // namespace kovra
