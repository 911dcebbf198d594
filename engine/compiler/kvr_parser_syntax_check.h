// Whether a text of commands compiles, answered without running it and without
// disturbing the process's error state ($VIEW("ROU","s",text)).
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// A string on the StringStack: empty when the text compiles, else the $ZERROR text of
// the compile error ("<SYNTAX> :WRITE: *..."). The error state is left as it was on
// every other way out; only an error pushing the answer (STRINGSTACK) is thrown, and
// Ctrl-C during the check, which is raised again as the caller's INTERRUPT.
const Value* rt_syntax_check(const Value* text);

}  // namespace kovra
