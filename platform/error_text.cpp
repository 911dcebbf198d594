#include "platform/error_text.h"

#include <locale.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace kovra {

namespace {

// strerror_r returns the text (GNU) or a status with the text in the buffer (XSI).
template <typename Result>
const char* strerror_text(Result result, const char* buffer) {
  if constexpr (std::is_same_v<Result, char*>) {
    return result;
  } else {
    return result == 0 ? buffer : "";
  }
}

}  // namespace

std::string platform_error_text(int code) {
  // Log texts are English whatever locale a program (a Qt tool, say) has set.
  static const locale_t english = newlocale(LC_ALL_MASK, "C", locale_t(0));
  const locale_t previous = english != locale_t(0) ? uselocale(english) : locale_t(0);
  char buffer[256] = "";
  std::string text = strerror_text(strerror_r(code, buffer, sizeof buffer), buffer);
  if (previous != locale_t(0)) uselocale(previous);

  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.empty() || text.starts_with("Unknown error")) {
    return "LastError=" + std::to_string(code);
  }
  return text;
}

std::string platform_create_error_text(const std::string& path, int code) {
  if (code != ENOENT) return platform_error_text(code);
  return "its folder " + path.substr(0, path.rfind('/') + 1) + " does not exist";
}

}  // namespace kovra
