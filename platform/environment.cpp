#include "platform/environment.h"

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace kovra {

std::size_t platform_env_count() {
  std::size_t n = 0;
  if (environ != nullptr)
    while (environ[n] != nullptr) ++n;
  return n;
}

const char* platform_env_entry(std::size_t n) { return n < platform_env_count() ? environ[n] : nullptr; }

const char* platform_env_get(const std::string& name) {
  // No variable's name holds "=" or a NUL; getenv would match a prefix of an entry
  // ("A=B" finds the value "C" of A=B=C) or stop at the NUL.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return nullptr;
  return std::getenv(name.c_str());
}

bool platform_display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* value = platform_env_get(name); value != nullptr && *value != '\0') return true;
  return false;
}

}  // namespace kovra
