// What JOB asks of the TCP device kind: the accepted connection of a TCP device, handed
// to the child as its principal.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// The accepted data socket of the open TCP device of that name (0: none accepted). A
// name that is not an open TCP device raises FUNCTION. The TCP kind cannot be opened
// yet (OPEN raises UNIMPLEMENTED), so today every name raises FUNCTION.
int rt_dev_tcp_take_data_socket(const Value* name);

}  // namespace kovra
