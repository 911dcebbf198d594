/*
 * Sets and reads arbitrary serial speeds through the kernel's termios2 record, changing nothing
 * else in it.
 */
#include "platform/serial_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kovra {

bool platform_serial_set_other_speed(int fd, int64_t baud) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag = (t.c_cflag & ~CBAUD) | BOTHER;
  // The input speed has its own code field, IBSHIFT bits higher in the same word.
  t.c_cflag = (t.c_cflag & ~(CBAUD << IBSHIFT)) | (BOTHER << IBSHIFT);
  t.c_ospeed = speed_t(baud);
  t.c_ispeed = speed_t(baud);
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

int64_t platform_serial_other_speed(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return -1;
  return int64_t(t.c_ospeed);
}

}  // namespace kovra
