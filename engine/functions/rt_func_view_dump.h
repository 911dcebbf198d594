// $VIEW's DUMP area: diagnostic tables for the system's developers. Item 1 gives the
// shared mutex slots as a table; item 2 writes the pre-encoded integer key table as C++
// source to src/rt_gbl_key_encoded.h below the current folder (the folder `src` must
// exist); item 3 writes the buffer pool's recency order and write list to dbcache.txt
// in the current folder. Any other item, or none, does nothing; each gives the empty
// string but item 1. A file that cannot be opened raises FUNCTION at `rt_func_view_dump`,
// and nothing is written.
#pragma once

#include <span>
#include <string>

#include "engine/core/rt_var.h"

namespace kovra {

struct ExecContext;

const Value* rt_func_view_dump_area(std::span<const Value* const> args, ExecContext& context);

// The source text of item 2.
std::string rt_func_view_dump_key_table();

}  // namespace kovra
