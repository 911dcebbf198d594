// A second $ZDLL test library: whether a file is mapped into the process.
#include <fstream>
#include <string>

#include "tests/libraries/test_library.h"

namespace {

// 1 when a mapping of the process ends with "/" and the given file name, else 0.
int32_t Mapped(const kovra_zdll_api* api, kovra_value* result, int32_t, const kovra_value* const* args) {
  const std::string file = "/" + ztest::text_of(api, args[0]);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int32_t mapped = 0;
  while (std::getline(maps, line))
    if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) mapped = 1;
  api->from_int(mapped, result);
  return 0;
}

const kovra_zdll_function_row kTable[] = {{Mapped, "Mapped"}, {nullptr, nullptr}};

}  // namespace

extern "C" const kovra_zdll_function_row* ZDLL(void) { return kTable; }
