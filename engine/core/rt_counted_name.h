// A name of up to 32 bytes as it is kept in fixed records: stack frames, routine slots,
// a device's mnemonic space.
#pragma once

#include <cstdint>
#include <string_view>

namespace kovra {

struct CountedName {
  uint16_t length;
  char bytes[32];
};
inline std::string_view rt_counted_name(const CountedName& name) {
  return {name.bytes, name.length < sizeof name.bytes ? name.length : sizeof name.bytes};
}

}  // namespace kovra
