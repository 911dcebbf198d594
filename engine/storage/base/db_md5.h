// MD5 message digest (RFC 1321), used by $ZCRC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

struct Md5Context {
  uint64_t bit_count;
  uint32_t state[4];
  uint8_t buffer[64];
};

void md5_init(Md5Context& context);
void md5_update(Md5Context& context, const void* data, size_t length);
// Pads the message and gives its digest; the context must be initialised again for reuse.
void md5_final(Md5Context& context, uint8_t digest[16]);

}  // namespace kovra
