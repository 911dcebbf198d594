// The serial port layer: the conversions of modem lines and error counters to the bits
// the device reports (a pseudo-terminal has neither), and a pseudo-terminal as a port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "platform/serial_port.h"

namespace kovra {
namespace {

// Each input line has its own bit and they add up: 16 + 32 + 64 + 128 = 240.
TEST(SerialPort, ModemLinesBecomeModemStatusBits) {
  const struct {
    int lines;
    int status;
  } cases[] = {
      {0, 0},
      {TIOCM_CTS, 16},
      {TIOCM_DSR, 32},
      {TIOCM_RI, 64},
      {TIOCM_CD, 128},
      {TIOCM_CTS | TIOCM_DSR | TIOCM_RI | TIOCM_CD, 240},
      {TIOCM_DTR | TIOCM_RTS | TIOCM_LE, 0},  // lines this side drives are no status
  };
  for (const auto& c : cases) EXPECT_EQ(platform_serial_modem_status(c.lines), c.status) << c.lines;
}

// Each row is compared with five counters at 5, and a bit tells only that its counter moved, not
// how far: 7 in the third place gives 4, and 9 in the fourth gives 16. When all five move, the
// bits add up to 31.
TEST(SerialPort, CounterChangesBecomeErrorBits) {
  const SerialCounts before{5, 5, 5, 5, 5};
  const struct {
    SerialCounts now;
    int bits;
  } cases[] = {
      {{5, 5, 5, 5, 5}, 0},  {{5, 5, 5, 5, 6}, 1},  {{5, 6, 5, 5, 5}, 2},  {{5, 5, 7, 5, 5}, 4},
      {{6, 5, 5, 5, 5}, 8},  {{5, 5, 5, 9, 5}, 16}, {{6, 6, 6, 6, 6}, 31},
  };
  for (const auto& c : cases) EXPECT_EQ(platform_serial_error_bits(before, c.now), c.bits) << c.bits;
}

TEST(SerialPort, PseudoTerminalIsAPortWithoutModemLinesOrCounters) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. The master
  // stays open until the port is closed, because closing it first would hang up the other side.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // The other side can be opened by name only after it has been granted and unlocked.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int error = 0;
  const int fd = platform_serial_open(::ptsname(master), error);
  ASSERT_GE(fd, 0) << error;
  int lines = 0;
  EXPECT_FALSE(platform_serial_modem_lines(fd, lines));
  EXPECT_FALSE(platform_serial_set_line(fd, SerialLine::dtr, true));
  const SerialCounts counts = platform_serial_counts(fd);
  EXPECT_EQ(platform_serial_error_bits({}, counts), 0);
  SerialSettings settings;
  settings.baud = 19200;
  EXPECT_TRUE(platform_serial_apply(fd, settings));
  EXPECT_EQ(platform_serial_speed(fd), 19200);
  // 250000 is not among the standard termios speed constants, so this covers a rate outside that
  // table, read back from the port.
  settings.baud = 250000;
  EXPECT_TRUE(platform_serial_apply(fd, settings));
  EXPECT_EQ(platform_serial_speed(fd), 250000);
  platform_serial_close(fd);
  ::close(master);
}

}  // namespace
}  // namespace kovra
