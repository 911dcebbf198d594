#include "engine/functions/rt_func_random.h"

#include <cstdint>

#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_string.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_random";
constexpr int kBelowOneLine = 60;
constexpr int kBelowOneCode = 3;

// splitmix64: a 64-bit state stepped by a constant and mixed.
uint64_t next_draw() {
  static uint64_t state = uint64_t(platform_wall_ms()) * 0x9E3779B97F4A7C15ull ^ (uint64_t(platform_monotonic_ns()) << 1) ^
                          (uint64_t(platform_process_id()) << 32);
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

const Value* rt_func_random_int(const Value* n_value) {
  const int32_t n = rt_func_int_arg(n_value);
  if (n < 1) rt_raise_mcode(kBelowOneCode, ek_function, kModule, kBelowOneLine, n_value);
  const auto range = uint64_t(n);
  // Draws in the top, incomplete run of n values are thrown back, so every result is
  // equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
  uint64_t draw = next_draw();
  while (draw >= limit) draw = next_draw();
  return rt_var_push_int(int32_t(draw % range));
}

}  // namespace kovra
