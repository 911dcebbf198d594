// A failure of the system, the system kind of the one error type (kvr_error.h).
#pragma once

#include <string_view>

#include "engine/core/kvr_error.h"
#include "engine/core/rt_error.h"  // mexception, for code that raises both

namespace kovra {

// A failure of the system, carrying a text of at most 1023 characters (usually a
// formatted catalogue message). The program's main routine reports it and ends.
class exception : public Error {
 public:
  explicit exception(std::string_view text) : Error(ErrorClass::system, text.substr(0, kMaxText)) {}

 private:
  static constexpr std::size_t kMaxText = 1023;
};

}  // namespace kovra
