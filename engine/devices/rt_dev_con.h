// The console device "|CON|": the principal of a session at a terminal. READ edits the
// line (cursor keys, recall, Ctrl-C), WRITE passes VT100 sequences to the terminal while
// the device keeps its own cursor for $X and $Y. Only a principal: M code cannot OPEN it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/devices/rt_dev.h"

namespace kovra {

// A record named "|CON|" with a recall list of `recall_count` lines of `recall_size`
// bytes and the mnemonic space of the CON key (empty: none), made principal and current.
// The terminal's title becomes "Kovra : <instance> job <pid>".
DeviceRecord* rt_dev_con_open_principal(uint32_t recall_count, uint32_t recall_size,
                                        std::string_view mnemonic_space);

// For $VIEW: "<columns>,<rows>" of the terminal's screen when the current device is the
// console ("80,25" when the terminal tells no size); otherwise the empty string.
std::string rt_dev_con_buffer_size();


}  // namespace kovra
