#include "platform/host.h"

#include <sys/utsname.h>
#include <unistd.h>

namespace kovra {

std::string platform_host_name() {
  char name[128] = {};
  // A name longer than the buffer may come back without its NUL: the last byte stays 0.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string platform_machine() {
  utsname names{};
  if (uname(&names) != 0) return {};
  return names.machine;
}

}  // namespace kovra
