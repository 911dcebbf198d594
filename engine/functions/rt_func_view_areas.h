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

// The areas of the instance and of the own process. Each checks its item and counts
// (FUNCTION at rt_func_view) and calls the service the item names.
const Value* rt_func_view_jrnl_area(std::span<const Value* const> args, ExecContext& context);
const Value* rt_func_view_proc_area(std::span<const Value* const> args, ExecContext& context);
const Value* rt_func_view_err_area(std::span<const Value* const> args, ExecContext& context);
const Value* rt_func_view_lock_area(std::span<const Value* const> args, ExecContext& context);
const Value* rt_func_view_log_area(std::span<const Value* const> args, ExecContext& context);
const Value* rt_func_view_dev_area(std::span<const Value* const> args, ExecContext& context);

// PROC 14: the priorities -2 to 3 as nice values (another priority is 0's), and a nice
// value read back as the priority whose band holds it.
int rt_func_view_priority_to_nice(int priority);
int rt_func_view_priority_from_nice(int nice);


}  // namespace kovra
