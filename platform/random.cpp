/*
 * Fills a buffer from getrandom, asking again after a short read or a signal until every byte is
 * there.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace kovra {

bool platform_random_bytes(void* bytes, size_t count) {
  auto* out = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    const ssize_t n = getrandom(out, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    count -= size_t(n);
  }
  return true;
}

}  // namespace kovra
