// Users' libraries: loading exactly a file, their exports, unloading, and the fault
// guard around calls into their code, with the real test libraries.
#include <gtest/gtest.h>

#include <fenv.h>
#include <signal.h>

#include <string>

#include "engine/runtime/zdll/kovra_zdll.h"
#include "platform/user_library.h"
#include "tests/support/process_state.h"

namespace kovra {
namespace {

const std::string kFolder = KOVRA_TEST_LIBRARY_DIR "/";

// A function of ztest.so's table, by name.
kovra_zdll_function ztest_function(void* library, const std::string& name) {
  const auto table = reinterpret_cast<kovra_zdll_export>(platform_library_symbol(library, "ZDLL"))();
  for (const kovra_zdll_function_row* row = table; row->entry != nullptr; ++row)
    if (name == row->name) return row->entry;
  return nullptr;
}

struct Call {
  kovra_zdll_function fn;
  int32_t code = -99;
};

void call_function(void* context) {
  Call& call = *static_cast<Call*>(context);
  call.code = call.fn(nullptr, nullptr, 0, nullptr);
}

TEST(UserLibrary, LoadsExactlyTheFileAndFreesIt) {
  std::string error;
  EXPECT_EQ(platform_library_load(kFolder + "nosuch.so", error), nullptr);
  EXPECT_FALSE(error.empty());
  // Never through a search path: a bare name is no file here.
  EXPECT_EQ(platform_library_load("ztest.so", error), nullptr);

  void* library = platform_library_load(kFolder + "ztest.so", error);
  ASSERT_NE(library, nullptr) << error;
  EXPECT_TRUE(test::file_mapped("/ztest.so"));
  EXPECT_NE(platform_library_symbol(library, "ZDLL"), nullptr);
  EXPECT_EQ(platform_library_symbol(library, "GetZDevice"), nullptr);
  platform_library_free(library);
  EXPECT_FALSE(test::file_mapped("/ztest.so"));
}

TEST(UserLibrary, AFaultInLibraryCodeComesBackAsFalse) {
  std::string error;
  void* library = platform_library_load(kFolder + "ztest.so", error);
  ASSERT_NE(library, nullptr) << error;
  struct sigaction before{};
  sigaction(SIGSEGV, nullptr, &before);

  const struct {
    const char* function;
    bool returns;
    int32_t code;
  } cases[] = {{"Seven", true, 7}, {"Crash", false, -99}, {"Nothing", true, 0}, {"Crash", false, -99}};
  for (const auto& c : cases) {
    Call call{ztest_function(library, c.function)};
    ASSERT_NE(call.fn, nullptr) << c.function;
    EXPECT_EQ(platform_guarded_call(call_function, &call), c.returns) << c.function;
    EXPECT_EQ(call.code, c.code) << c.function;
  }

  // A guarded call inside another: the inner fault comes back to the inner call.
  struct Nested {
    Call inner;
    bool inner_returned = true;
  } nested{{ztest_function(library, "Crash")}};
  const bool outer = platform_guarded_call(
      [](void* context) {
        auto& n = *static_cast<Nested*>(context);
        n.inner_returned = platform_guarded_call(call_function, &n.inner);
      },
      &nested);
  EXPECT_TRUE(outer);
  EXPECT_FALSE(nested.inner_returned);

  // The handler there was before is back after the outermost call.
  struct sigaction after{};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  platform_library_free(library);
}

TEST(UserLibrary, TheFloatingPointEnvironmentIsKeptAroundACall) {
  ASSERT_EQ(fegetround(), FE_TONEAREST);
  int seen = 0;
  struct Rounding {
    int* seen;
  } rounding{&seen};
  EXPECT_TRUE(platform_guarded_call(
      [](void* context) {
        fesetround(FE_UPWARD);
        *static_cast<Rounding*>(context)->seen = fegetround();
      },
      &rounding));
  EXPECT_EQ(seen, FE_UPWARD);
  EXPECT_EQ(fegetround(), FE_TONEAREST);
}

}  // namespace
}  // namespace kovra
