// The telnet device "|TNT|<socket>": the principal device of an engine that serves one
// telnet connection the service handed over. It negotiates character mode with the
// client, takes telnet commands out of the input, edits lines with the console's editor
// (the echo goes back to the client) and counts $X and $Y from what it sends. M code
// cannot OPEN it. A client that closes the connection ends the process.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/devices/rt_dev.h"

namespace kovra {

struct TelnetSetup {
  uint32_t recall_count = 1;        // ReadLineRecallCount
  uint32_t recall_size = 256;       // ReadLineRecallBuffer
  std::string_view mnemonic_space;  // key TNT of section Mnemonic; empty: none
};

// Makes the device on the connected socket `fd` principal and current and sends the
// opening negotiation; $X is then 0 and $Y 1. Null when `fd` is no open descriptor.
DeviceRecord* rt_dev_tnt_open_principal(int fd, const TelnetSetup& setup);

}  // namespace kovra
