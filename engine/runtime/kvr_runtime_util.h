// The interpreter's operand fetch: a reference is replaced by the value it names, any
// other Value is its own operand.
#pragma once

#include "engine/runtime/rt_var.h"
#include "engine/storage/db_hooks.h"

namespace kovra {

inline const Value* kvr_runtime_util_get(const Value* v) {
  const int kind = rt_var_kind(v);
  if (kind == vk_ref || kind == vk_naked_ref) return hooks().read_reference(v);
  return v;
}

}  // namespace kovra
