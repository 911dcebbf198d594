// The fatal failure every program of the system may throw.
#pragma once

#include <cstring>
#include <exception>
#include <string_view>

#include "engine/core/rt_error.h"  // mexception, for code that raises both

namespace kovra {

// A fatal system failure, carrying a text of at most 1023 characters (usually a
// formatted catalogue message). The program's main routine reports it and ends.
class exception : public std::exception {
 public:
  explicit exception(std::string_view text) {
    const size_t n = text.size() < sizeof text_ - 1 ? text.size() : sizeof text_ - 1;
    std::memcpy(text_, text.data(), n);
    text_[n] = '\0';
  }
  const char* what() const noexcept override { return text_; }

 private:
  char text_[1024];
};

}  // namespace kovra
