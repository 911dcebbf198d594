// $VIEW's PERF area: the instance's statistics counters, their per-second values as the
// service last published them, their names and explanations.
#pragma once

#include <span>

#include "engine/core/rt_var.h"

namespace kovra {

struct ExecContext;

// $VIEW("PERF",item[,i]): 1 the number of counters; 2, 3, 4 counter i's (1 to 14)
// per-second value, name, explanation. Every argument error raises FUNCTION at
// `rt_func_view_perf`.
const Value* rt_func_view_perf_area(std::span<const Value* const> args, ExecContext& context);

}  // namespace kovra
