// The bytes of the debugger's requests and replies: 32-bit integers and M texts (a
// 16-bit length, then the bytes), one after the other.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kovra {

inline void rt_debug_put_int(std::string& out, int32_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

inline void rt_debug_put_text(std::string& out, std::string_view text) {
  const uint16_t length = uint16_t(std::min<std::size_t>(text.size(), 32767));
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out.append(text.substr(0, length));
}

// Reads the fields in order; a field past the end reads as 0 or empty.
struct DebugReader {
  std::string_view bytes;

  int32_t next_int() {
    int32_t value = 0;
    if (bytes.size() >= sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
    bytes.remove_prefix(std::min(bytes.size(), sizeof value));
    return value;
  }
  std::string_view next_text() {
    uint16_t length = 0;
    if (bytes.size() >= sizeof length) std::memcpy(&length, bytes.data(), sizeof length);
    bytes.remove_prefix(std::min(bytes.size(), sizeof length));
    const std::string_view text = bytes.substr(0, length);
    bytes.remove_prefix(text.size());
    return text;
  }
  bool empty() const { return bytes.empty(); }
};

}  // namespace kovra
