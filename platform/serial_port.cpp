/*
 * Opens a serial port in raw mode, changes its line settings through termios and moves bytes
 * without blocking. Settings are read, changed, written and read back, so an apply succeeds only
 * when the port reports the wanted values. The table of standard speeds decides how a speed is
 * set: one listed there goes as a termios code, another through the termios2 calls of
 * serial_speed. Reads and writes return 0 when nothing can move yet, and the wait call covers the
 * time between tries.
 */
#include "platform/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/serial_speed.h"

namespace kovra {

namespace {

struct StandardSpeed {
  int64_t baud;
  speed_t code;
};

constexpr StandardSpeed kStandardSpeeds[] = {
    {110, B110},     {134, B134},     {150, B150},     {200, B200},       {300, B300},
    {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},   {115200, B115200},
    {230400, B230400}};

const StandardSpeed* standard_speed(int64_t baud) {
  for (const StandardSpeed& s : kStandardSpeeds)
    if (s.baud == baud) return &s;
  return nullptr;
}

void set_flag(tcflag_t& flags, tcflag_t flag, int on) {
  if (on < 0) return;
  flags = on != 0 ? flags | flag : flags & ~flag;
}

tcflag_t size_flag(int byte_size) {
  switch (byte_size) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

void change(termios& t, const SerialSettings& s) {
  if (s.byte_size >= 0) t.c_cflag = (t.c_cflag & ~CSIZE) | size_flag(s.byte_size);
  if (s.parity >= 0) {
    // Parity is rebuilt from none. With CMSPAR the parity bit is constant: PARODD makes it mark,
    // its absence space.
    t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (s.parity) {
      case 1: t.c_cflag |= PARENB | PARODD; break;
      case 2: t.c_cflag |= PARENB; break;
      case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
      case 4: t.c_cflag |= PARENB | CMSPAR; break;
      default: break;
    }
  }
  set_flag(t.c_iflag, INPCK, s.parity_check);
  // termios has a single bit for more than one stop bit, so 1 and 2 both set CSTOPB.
  if (s.stop_bits >= 0) set_flag(t.c_cflag, CSTOPB, s.stop_bits != 0 ? 1 : 0);
  set_flag(t.c_cflag, CRTSCTS, s.cts_flow);
  set_flag(t.c_iflag, IXON, s.out_x);
  set_flag(t.c_iflag, IXOFF, s.in_x);
  if (s.xon_char >= 0) t.c_cc[VSTART] = cc_t(s.xon_char);
  if (s.xoff_char >= 0) t.c_cc[VSTOP] = cc_t(s.xoff_char);
  // A speed outside the table, -1 included, stays as it was here; platform_serial_apply sets a
  // non-standard one afterwards.
  if (const StandardSpeed* speed = standard_speed(s.baud); speed != nullptr) cfsetspeed(&t, speed->code);
}

bool same_settings(const termios& wanted, const termios& got) {
  // Only the bits that change() and the open set on purpose are compared, so a difference
  // elsewhere does not fail the apply.
  constexpr tcflag_t kControl = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;
  constexpr tcflag_t kInput = INPCK | IXON | IXOFF;
  return (wanted.c_cflag & kControl) == (got.c_cflag & kControl) &&
         (wanted.c_iflag & kInput) == (got.c_iflag & kInput) && wanted.c_cc[VSTART] == got.c_cc[VSTART] &&
         wanted.c_cc[VSTOP] == got.c_cc[VSTOP] && cfgetospeed(&wanted) == cfgetospeed(&got) &&
         cfgetispeed(&wanted) == cfgetispeed(&got);
}

}  // namespace

int platform_serial_open(const std::string& path, int& error) {
  // Without O_NONBLOCK the open could wait for a carrier on a port whose CLOCAL is not set.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  termios t{};
  // TIOCEXCL refuses later opens, and the flock fails when a cooperating process already holds the
  // port. The chain stops at the first refusal, so errno below belongs to that step.
  bool ok = ::ioctl(fd, TIOCEXCL) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::tcgetattr(fd, &t) == 0;
  if (ok) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // With VMIN 0 a read with nothing waiting could return 0, which platform_serial_read takes for
    // a lost port; with 1 it fails with EAGAIN instead.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ok = ::tcsetattr(fd, TCSANOW, &t) == 0;
  }
  if (!ok) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

void platform_serial_close(int fd) {
  if (fd >= 0) ::close(fd);
}

bool platform_serial_apply(int fd, const SerialSettings& settings) {
  termios wanted{};
  if (::tcgetattr(fd, &wanted) != 0) return false;
  change(wanted, settings);
  termios got{};
  if (::tcsetattr(fd, TCSANOW, &wanted) != 0 || ::tcgetattr(fd, &got) != 0) return false;
  // tcsetattr succeeds when any one change was made: only the settings read back tell.
  if (!same_settings(wanted, got)) return false;
  // A kept or standard speed was already checked by same_settings. Another one, such as 250000, is
  // set in a second step and must read back exactly, so a port that settles on a nearby speed
  // gives false.
  if (settings.baud < 0 || standard_speed(settings.baud) != nullptr) return true;
  return platform_serial_set_other_speed(fd, settings.baud) && platform_serial_speed(fd) == settings.baud;
}

int64_t platform_serial_speed(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return -1;
  const speed_t code = cfgetospeed(&t);
  for (const StandardSpeed& s : kStandardSpeeds)
    if (s.code == code) return s.baud;
  return platform_serial_other_speed(fd);
}

bool platform_serial_set_line(int fd, SerialLine line, bool on) {
  const int bits = line == SerialLine::dtr ? TIOCM_DTR : TIOCM_RTS;
  // TIOCMBIS and TIOCMBIC touch only the given bit, so the other line keeps its level.
  return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool platform_serial_modem_lines(int fd, int& lines) { return ::ioctl(fd, TIOCMGET, &lines) == 0; }

int platform_serial_modem_status(int lines) {
  return ((lines & TIOCM_CTS) != 0 ? 16 : 0) | ((lines & TIOCM_DSR) != 0 ? 32 : 0) |
         ((lines & TIOCM_RI) != 0 ? 64 : 0) | ((lines & TIOCM_CD) != 0 ? 128 : 0);
}

bool platform_serial_output_flow(int fd, bool on) { return ::tcflow(fd, on ? TCOON : TCOOFF) == 0; }

bool platform_serial_break(int fd, bool on) { return ::ioctl(fd, on ? TIOCSBRK : TIOCCBRK) == 0; }

bool platform_serial_purge(int fd) { return ::tcflush(fd, TCIOFLUSH) == 0; }

bool platform_serial_output_pending(int fd, int& bytes) { return ::ioctl(fd, TIOCOUTQ, &bytes) == 0; }

SerialCounts platform_serial_counts(int fd) {
  serial_icounter_struct c{};
  // All zeros on refusal make any two such readings equal, so platform_serial_error_bits reports
  // no errors.
  if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return {};
  return {c.frame, c.overrun, c.parity, c.brk, c.buf_overrun};
}

// Counters are compared for change, not growth. With overrun going from 3 to 5 and frame from 0 to
// 1 the result is 2 | 8 = 10.
int platform_serial_error_bits(const SerialCounts& before, const SerialCounts& now) {
  return (now.buf_overrun != before.buf_overrun ? 1 : 0) | (now.overrun != before.overrun ? 2 : 0) |
         (now.parity != before.parity ? 4 : 0) | (now.frame != before.frame ? 8 : 0) |
         (now.brk != before.brk ? 16 : 0);
}

int platform_serial_wait(int fd, bool for_write, int timeout_ms) {
  pollfd p{fd, short(for_write ? POLLOUT : POLLIN), 0};
  const int n = ::poll(&p, 1, timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}

long platform_serial_read(int fd, char* bytes, std::size_t size, int& error) {
  const ssize_t n = ::read(fd, bytes, size);
  if (n >= 0) {
    // The end of a port's input is its other side gone.
    if (n == 0 && size > 0) {
      error = EIO;
      return -1;
    }
    return long(n);
  }
  if (errno == EAGAIN || errno == EINTR) return 0;
  error = errno;
  return -1;
}

long platform_serial_write(int fd, const char* bytes, std::size_t size, int& error) {
  const ssize_t n = ::write(fd, bytes, size);
  // This can be less than size; the caller has to send the rest.
  if (n >= 0) return long(n);
  if (errno == EAGAIN || errno == EINTR) return 0;
  error = errno;
  return -1;
}

}  // namespace kovra
