// The frames' source line ($STACK's MCODE), filled with `rt_func_text_frame_line` by the
// runtime's install (`rt_install_upcalls`).
#pragma once

#include "engine/core/kvr_upcall.h"
#include "engine/core/rt_var.h"

namespace kovra {

struct CountedName;

// Pushes the source line at label+offset^|namespace|routine as $TEXT reads it. Until
// installed it raises NOLINE.
extern Upcall<const Value*(const CountedName&, int, const CountedName&, const CountedName&)> kvr_text_line;

}  // namespace kovra
