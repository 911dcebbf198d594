// Texts the tests build.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kovra::test {

// The parts appended one after another. GCC 12 at -O3 takes a literal put before a
// temporary string ("x" + std::to_string(n)) for an overlapping copy and fails the build.
inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (const std::string_view part : parts) all.append(part);
  return all;
}

// How many times `part` occurs in `text`, overlapping occurrences included.
inline int count_of(std::string_view text, std::string_view part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace kovra::test
