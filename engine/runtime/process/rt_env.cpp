/*
 * Reads the environment through the platform layer and pushes each result, so that an unset
 * variable and one set to nothing both read as an empty string.
 */
#include "engine/runtime/process/rt_env.h"

#include <cstring>
#include <limits>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"
#include "platform/environment.h"

namespace kovra {

namespace {

// A variable longer than an M string is refused, not cut.
const Value* push_text(const char* text) {
  if (text == nullptr) return rt_var_push_bytes(0, "");
  const std::size_t length = std::strlen(text);
  if (length > kMaxStringLength) rt_raise_kind(ek_maxstring, "rt_env", 24);
  return rt_var_push_bytes(length, text);
}

}  // namespace

const Value* rt_env_count() {
  const std::size_t count = platform_env_count();
  const std::size_t limit = std::numeric_limits<int32_t>::max();
  return rt_var_push_int(int32_t(count < limit ? count : limit));
}

const Value* rt_env_get_nth(const Value* n) {
  int64_t index = 0;
  {
    // The block ends before the result is pushed, so the mark drops only the conversion's
    // temporaries and not the result.
    StringStackMark mark;
    index = rt_var_int64(rt_var_int64_of(n));
  }
  return push_text(index < 0 ? nullptr : platform_env_entry(std::size_t(index)));
}

const Value* rt_env_get(const Value* name) {
  std::string wanted;
  {
    // The name is copied out, as the view points into stack space that goes with the mark.
    StringStackMark mark;
    wanted = rt_var_string_view(rt_var_string_of(name));
  }
  return push_text(platform_env_get(wanted));
}

}  // namespace kovra
