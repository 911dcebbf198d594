// $VIEW's DB area: data files, raw blocks, block checksums, the databases' sizes and
// read-only switches, backup files and the restore from them, and block export files.
#pragma once

#include <span>
#include <vector>

#include "engine/core/kvr_upcall.h"
#include "engine/core/rt_var.h"

namespace kovra {

struct ExecContext;

// $VIEW("DB",item,...): the item's checks and effect, its result as a new value. Every
// argument error raises FUNCTION at `rt_func_view_db`.
const Value* rt_func_view_db_area(std::span<const Value* const> args, ExecContext& context);

// SET of a variable named by a reference record (items 27 and 29), which the runtime's
// variable layers do; it installs kvr_runtime_util_set at its start. Until then:
// UNIMPLEMENTED.
extern Upcall<void(const Value* reference, const Value* value)> rt_func_view_set_variable;

}  // namespace kovra
