// The current namespace: switching to another one.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// Makes a namespace current (upper-cased) and resets the naked indicator of every
// level; nothing when it is current already. NAMESPACE (M26) when no database has
// that name.
void rt_namespace_switch(const Value* name);

}  // namespace kovra
