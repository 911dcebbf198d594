// The printer device "|PRN|name": output written as a document. With OUTPUTFILE the
// bytes go straight to that file (created or emptied), without a print server; printing
// through the print server is not built yet: such an OPEN raises UNIMPLEMENTED.
#pragma once

#include <cstdint>

#include "engine/devices/rt_dev.h"

namespace kovra {

// OPEN of a "|PRN|" name with the parameter list the interpreter filled: the new
// record, or null when the output file cannot be made.
DeviceRecord* rt_dev_prn_open(const Value* name, int count, int64_t timeout_ms);

}  // namespace kovra
