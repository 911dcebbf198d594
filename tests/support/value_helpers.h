// Helpers of the runtime tests: values written and shown as tagged texts, raised errors.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"

namespace kovra::test {

// "i:" int32, "I:" int64, "d:" double, "s:" string, then the value's string form.
std::string show(const Value* v);
// A tagged text made into a value on the StringStack ("s:" or untagged: a string).
const Value* make(const std::string& written);
// An integer, and bytes as a string, as values on the StringStack.
inline const Value* pushed_int(int32_t n) { return rt_var_push_int(n); }
inline const Value* pushed_string(std::string_view s) { return rt_var_push_bytes(s.size(), s.data()); }

// The process's current namespace, its database to be looked up again.
void set_current_namespace(const char* name);

// Runs f, which must raise an M error: "KIND ,item, place" of it, or "no error".
template <class F>
std::string raised(F&& f) {
  try {
    f();
  } catch (const mexception&) {
    const ErrorState& s = rt_error_state();
    return std::string(rt_error_kind_name(s.kind)) + " " + s.ecode_item + " " + s.place;
  }
  return "no error";
}

// Runs f, which must raise an M error: the exception, or a test failure.
template <class F>
mexception raised_exception(F&& f) {
  try {
    f();
  } catch (const mexception& e) {
    return e;
  }
  ADD_FAILURE() << "no M error";
  return {};
}

}  // namespace kovra::test
