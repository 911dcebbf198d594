// ZWRITE of one reference: the node and every node below it as name=value lines on the
// current device.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// The reference as the interpreter evaluated it, naked resolved. COMMAND for anything
// but a local or global variable; the global reads raise their own errors; INTERRUPT
// (Ctrl-C) and freeze or terminate requests are obeyed between two nodes. Strings are
// written between quotes as they stand, inner quotes not doubled; numbers canonic.
// The naked indicator is left as the reference itself sets it.
void rt_zwrite_command(const Value* ref);

}  // namespace kovra
