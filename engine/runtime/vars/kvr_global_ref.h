// Global references made by the engine's own code (the routine globals, the routine
// cache's store), to go through the global access layer as M code's references do.
#pragma once

#include <initializer_list>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

// ^|nspace|name(subscripts) as a RefRecord on the StringStack; a null namespace is the
// current one. The subscripts must be canonic already (strings that are not numbers,
// or numbers).
RefRecord& kvr_global_ref(const Value* nspace, std::string_view name, std::initializer_list<const Value*> subscripts);

}  // namespace kovra
