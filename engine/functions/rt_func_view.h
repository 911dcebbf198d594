// $VIEW: the engine's system function. The first argument names an area, matched in
// any letter case against the area words; the second picks an item inside the area.
#pragma once

#include <span>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

struct ExecContext;

// The whole function, its arguments resolved and in order (the area word first). The
// result is pushed on the StringStack. Argument errors raise FUNCTION at rt_func_view;
// the services an item calls raise their own errors.
const Value* rt_func_view_dispatch(std::span<const Value* const> args, ExecContext& context);

// The keyword test: the same length and the same bytes, letter case ignored.
bool rt_func_view_name_is(std::string_view word, std::string_view keyword);

}  // namespace kovra
