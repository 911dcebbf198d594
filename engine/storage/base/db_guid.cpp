/*
 * Makes random GUIDs and prints them as text. Sixteen random bytes fill the fields, then the
 * version and variant bits are forced over them. When the random source fails, the caller's Guid
 * is left untouched and the text form comes back as an empty string.
 */
#include "engine/storage/base/db_guid.h"

#include <cstdio>
#include <cstring>

#include "platform/random.h"

namespace kovra {

std::string util_guid_text(const Guid& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                unsigned(guid.data1), unsigned(guid.data2), unsigned(guid.data3),
                unsigned(guid.data4[0]), unsigned(guid.data4[1]), unsigned(guid.data4[2]),
                unsigned(guid.data4[3]), unsigned(guid.data4[4]), unsigned(guid.data4[5]),
                unsigned(guid.data4[6]), unsigned(guid.data4[7]));
  return text;
}

bool util_new_guid(Guid& guid) {
  uint8_t bytes[16];
  if (!platform_random_bytes(bytes, sizeof bytes)) return false;
  // Fields are taken big-endian so that the text shows the bytes in order.
  guid.data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
               uint32_t(bytes[3]);
  guid.data2 = uint16_t(bytes[4] << 8 | bytes[5]);
  guid.data3 = uint16_t(((bytes[6] << 8 | bytes[7]) & 0x0FFF) | 0x4000);  // version 4
  std::memcpy(guid.data4, bytes + 8, sizeof guid.data4);
  // 0x3F keeps six random bits and 0x80 sets the top two to 10, so the fourth group starts with 8,
  // 9, A or B: 0xFF becomes 0xBF.
  guid.data4[0] = uint8_t((guid.data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return true;
}

std::string util_new_guid_text() {
  Guid guid;
  return util_new_guid(guid) ? util_guid_text(guid) : std::string();
}

}  // namespace kovra
