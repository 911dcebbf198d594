// GUIDs: their text form and new random ones ($ZGUID).
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper-case hex.
std::string util_guid_text(const Guid& guid);

// A random GUID (version 4, RFC 4122 variant); false when no random bytes can be had.
bool util_new_guid(Guid& guid);

// The text of a new GUID, or an empty string on failure.
std::string util_new_guid_text();

}  // namespace kovra
