// Counted strings of the client interface, made from and read back into std::string.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "client/kovrasc.h"

namespace kovra::test {

inline std::unique_ptr<_KOVRASTR> counted(const std::string& bytes) {
  auto s = std::make_unique<_KOVRASTR>();
  s->length = uint16_t(bytes.size());
  std::memcpy(s->data, bytes.data(), bytes.size());
  return s;
}

inline std::string text(const _KOVRASTR& s) { return std::string(reinterpret_cast<const char*>(s.data), s.length); }

}  // namespace kovra::test
