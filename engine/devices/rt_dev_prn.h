// The printer device "|PRN|name": output written as a document. With OUTPUTFILE the
// bytes go straight to that file (created or emptied), without a print server. Else the
// document is kept in a private spool file while the device is open, and CLOSE (also
// the one at the end of the process) submits it to the printer as one job, with the
// page keywords as that job's attributes.
#pragma once

#include <cstdint>

#include "engine/devices/rt_dev.h"

namespace kovra {

// OPEN of a "|PRN|" name with the parameter list the interpreter filled: the new
// record, or null when the output file cannot be made, or the printer is not known to
// the print server, or no print server answers.
DeviceRecord* rt_dev_prn_open(const Value* name, int count, int64_t timeout_ms);

}  // namespace kovra
