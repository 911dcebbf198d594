// Whether one variable reference lies below another.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// 1 when reference b lies strictly below reference a: same kind, namespace and name, and
// a's subscripts begin b's; else 0.
int rt_linear_ref_is_descendant(RefRecord& a, RefRecord& b);

}  // namespace kovra
