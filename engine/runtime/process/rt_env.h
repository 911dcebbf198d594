// The process's environment variables as $VIEW reads them.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// int32: how many variables the environment holds.
const Value* rt_env_count();
// Entry n (counted from 0, in stored order) in its name=value form; empty when n is
// out of range.
const Value* rt_env_get_nth(const Value* n);
// The value of the named variable; empty when it is not set.
const Value* rt_env_get(const Value* name);

}  // namespace kovra
