// Inside $VIEW: the areas the dispatcher hands over to.
#pragma once

#include <span>

#include "engine/core/rt_var.h"

namespace kovra {

struct ExecContext;

inline constexpr const char* kViewModule = "rt_func_view";

// An argument error of $VIEW: FUNCTION at the dispatcher's place.
[[noreturn]] void rt_func_view_fail(int line);

// ROU: "c" compiles the routine named by the third argument and gives the count of
// lines in error; "s" checks the third argument as a line of commands and gives the
// error text, empty when it compiles.
const Value* rt_func_view_rou_area(std::span<const Value* const> args, ExecContext& context);

}  // namespace kovra
