// The EvalStack: the interpreter's operand stack of Value pointers and single bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/rt_var.h"

namespace kovra {

// Room for this many pointers. Marker bytes share the array with the pointers, so
// entries are unaligned and read and written with memcpy.
inline constexpr std::size_t kEvalStackEntries = 8192;
inline constexpr std::size_t kEvalStackSize = kEvalStackEntries * sizeof(const Value*);

// One byte sequence; depth counts bytes.
struct EvalStack {
  unsigned char bytes[kEvalStackSize];
  std::size_t depth;
};
extern EvalStack g_eval_stack;

// COMMAND for a pop below the bottom.
[[noreturn]] void rt_stack_raise_error();
// STACKLIMIT for a push past the top: deep nesting is an M error, never a write past
// the array.
[[noreturn]] void rt_stack_raise_full();

inline std::size_t rt_stack_depth() { return g_eval_stack.depth; }
inline void rt_stack_set_depth(std::size_t depth) { g_eval_stack.depth = depth; }

inline void rt_stack_push(const Value* v) {
  // The depth read once: the store into the bytes may alias it.
  const std::size_t depth = g_eval_stack.depth;
  if (depth > kEvalStackSize - sizeof v) rt_stack_raise_full();
  std::memcpy(g_eval_stack.bytes + depth, &v, sizeof v);
  g_eval_stack.depth = depth + sizeof v;
}
inline const Value* rt_stack_top() {
  if (g_eval_stack.depth < sizeof(const Value*)) rt_stack_raise_error();
  const Value* v;
  std::memcpy(&v, g_eval_stack.bytes + g_eval_stack.depth - sizeof v, sizeof v);
  return v;
}
// The top pointer replaced (an operator's result in place of its left operand).
inline void rt_stack_set_top(const Value* v) {
  if (g_eval_stack.depth < sizeof v) rt_stack_raise_error();
  std::memcpy(g_eval_stack.bytes + g_eval_stack.depth - sizeof v, &v, sizeof v);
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
// Pops n pointers into out in push order: the first pushed lands in out[0].
inline void rt_stack_pop_n(std::size_t n, const Value** out) {
  rt_stack_pop_n(n);
  std::memcpy(out, g_eval_stack.bytes + g_eval_stack.depth, n * sizeof(const Value*));
}

inline void rt_stack_push_byte(uint8_t b) {
  if (g_eval_stack.depth >= kEvalStackSize) rt_stack_raise_full();
  g_eval_stack.bytes[g_eval_stack.depth++] = b;
}
inline uint8_t rt_stack_pop_byte() {
  if (g_eval_stack.depth < 1) rt_stack_raise_error();
  return g_eval_stack.bytes[--g_eval_stack.depth];
}

}  // namespace kovra
