// $ZDLL's module in-process: the names a library may have, the result forms it may
// leave, and the last call code, which M code cannot read yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/runtime/zdll/rt_zdll.h"
#include "engine/runtime/zdll/rt_zdll_library.h"
#include "engine/runtime/zdll/rt_zdll_value.h"
#include "platform/folders.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

// Checks how a library name becomes a file, which value headers count as results, and what a real
// call leaves behind. A bare name gets ".so" and the install folder; a name with a slash, "." ,
// ".." or nothing gives an empty path.
TEST(ZdllNames, OnlyPlainNamesInTheLibraryFolder) {
  const std::string folder = platform_install_folder();
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"ztest", folder + "ztest.so"}, {"ztest.so", folder + "ztest.so"}, {"lib.so.1", folder + "lib.so.1"},
      {"ZTEST", folder + "ZTEST.so"}, {"../x", ""},                      {"a/b", ""},
      {".", ""},                      {"..", ""},                        {"", ""},
      {"/abs", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rt_zdll_library_file(c.name), c.file) << c.name;
}

TEST(ZdllValues, OnlyStringsAndNumbersAreSoundResults) {
  // Headers up to 32767 pass and 32768 is the first refused. Above that, only 0xFFFD to 0xFFFF
  // pass among the values tried.
  const struct {
    uint16_t header;
    bool valid;
  } cases[] = {
      {0, true},       {32767, true},   {32768, false}, {0xFFFF, true}, {0xFFFE, true},
      {0xFFFD, true},  {0xFFFC, false}, {0xFFF7, false}, {0xFFFB, false},
  };
  for (const auto& c : cases) {
    kovra_value v{};
    v.header = c.header;
    EXPECT_EQ(rt_zdll_value_valid(&v), c.valid) << c.header;
  }
}

// The function's code, and -1 for a fault, as $ZDLL leaves it.
TEST(ZdllCalls, TheLastCallCodeIsTheFunctionsOrMinusOneForAFault) {
  // The library must stand in the installation's home before the first call by name.
  test::write_home_file("ztest.so", test::read_file(KOVRA_TEST_LIBRARY_DIR "/ztest.so"));
  const struct {
    const char* function;
    int32_t last;
    bool raises;
  } cases[] = {{"Seven", 7, true}, {"Nothing", 0, false}, {"Crash", -1, true}, {"FromIntNull", 0, false}};
  // A nonzero code raises FUNCTION, as Seven's 7 does; the code must still be readable after the
  // exception.
  for (const auto& c : cases) {
    const StringStackMark mark;
    const Value* args[] = {rt_var_push_cstr("CALL"), rt_var_push_cstr("ztest"), rt_var_push_cstr(c.function)};
    bool raised = false;
    try {
      const Value* result = rt_zdll_function(3, args);
      EXPECT_EQ(rt_var_string_view(result), "") << c.function;
    } catch (const mexception& e) {
      // Without this flag a call that wrongly raised nothing would skip the checks in the handler
      // and pass.
      raised = true;
      EXPECT_EQ(e.kind, ek_function) << c.function;
      EXPECT_EQ(e.line, 590) << c.function;
    }
    EXPECT_EQ(raised, c.raises) << c.function;
    EXPECT_EQ(rt_zdll_last_call_code(), c.last) << c.function;
  }
}

}  // namespace
}  // namespace kovra
