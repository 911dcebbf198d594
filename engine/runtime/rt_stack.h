// The EvalStack: the interpreter's operand stack of Value pointers and single bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/runtime/rt_var.h"

namespace kovra {

inline constexpr std::size_t kEvalStackSize = 32768;

// One byte sequence; depth counts bytes. Pushes are unchecked: compiled code's nesting
// stays within the array.
struct EvalStack {
  unsigned char bytes[kEvalStackSize];
  std::size_t depth;
};
extern EvalStack g_eval_stack;

// COMMAND for a pop below the bottom.
[[noreturn]] void rt_stack_raise_error();

inline std::size_t rt_stack_depth() { return g_eval_stack.depth; }
inline void rt_stack_set_depth(std::size_t depth) { g_eval_stack.depth = depth; }

inline void rt_stack_push(const Value* v) {
  std::memcpy(g_eval_stack.bytes + g_eval_stack.depth, &v, sizeof v);
  g_eval_stack.depth += sizeof v;
}
inline const Value* rt_stack_top() {
  if (g_eval_stack.depth < sizeof(const Value*)) rt_stack_raise_error();
  const Value* v;
  std::memcpy(&v, g_eval_stack.bytes + g_eval_stack.depth - sizeof v, sizeof v);
  return v;
}
inline const Value* rt_stack_pop() {
  const Value* v = rt_stack_top();
  g_eval_stack.depth -= sizeof v;
  return v;
}
// Drops n pointers.
inline void rt_stack_pop_n(std::size_t n) {
  if (g_eval_stack.depth / sizeof(const Value*) < n) rt_stack_raise_error();
  g_eval_stack.depth -= n * sizeof(const Value*);
}

inline void rt_stack_push_byte(uint8_t b) { g_eval_stack.bytes[g_eval_stack.depth++] = b; }
inline uint8_t rt_stack_pop_byte() {
  if (g_eval_stack.depth < 1) rt_stack_raise_error();
  return g_eval_stack.bytes[--g_eval_stack.depth];
}

}  // namespace kovra
