// The arguments of one $VIEW item as its area reads them: the count checks, the
// argument conversions, and FUNCTION at the area's place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/core/rt_var.h"

namespace kovra {

class ViewArgs {
 public:
  ViewArgs(std::span<const Value* const> args, const char* module) : args_(args), module_(module) {}

  std::size_t count() const { return args_.size(); }
  const Value* at(std::size_t i) const { return args_[i]; }
  // The item: the second argument's 32-bit integer value.
  int32_t item() const { return integer(1); }

  // FUNCTION unless the count (the area word included) is one of low to high.
  void expect(std::size_t low, std::size_t high, int line) const;
  void expect(std::size_t n, int line) const { expect(n, n, line); }
  [[noreturn]] void fail(int line) const;

  // Conversions that leave the StringStack as they found it.
  int32_t integer(std::size_t i) const;
  int64_t integer64(std::size_t i) const;
  std::string text(std::size_t i) const;

 private:
  std::span<const Value* const> args_;
  const char* module_;
};

// Results as new values on the StringStack.
const Value* rt_func_view_text_result(std::string_view text);
const Value* rt_func_view_empty();

}  // namespace kovra
