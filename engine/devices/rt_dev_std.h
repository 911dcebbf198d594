// The standard-handle device "|STD|": READ takes standard input, WRITE goes to standard
// output, so the engine can be driven through pipes and redirection. Only a principal:
// M code cannot OPEN it.
#pragma once

#include "engine/devices/rt_dev.h"

namespace kovra {

// A record named "|STD|" in text MODE, made principal and current; null when standard
// output is not open.
DeviceRecord* rt_dev_std_open_principal();

}  // namespace kovra
