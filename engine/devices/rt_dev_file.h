// The file device "|FILE|path": READ and WRITE of a plain file through a read-ahead,
// text lines (CR LF written, LF with an optional CR before it read) or binary input
// ended by a terminator sequence; USE repositions, truncates and locks byte ranges;
// CLOSE truncates, deletes or renames. The device never waits but for a byte-range
// lock that another holds.
#pragma once

#include <cstdint>

#include "engine/devices/rt_dev.h"

namespace kovra {

// OPEN of a "|FILE|" name with the parameter list the interpreter filled: the new
// record, or null when the file cannot be opened as asked (the OPEN fails).
DeviceRecord* rt_dev_file_open(const Value* name, int count, int64_t timeout_ms);

// The logical position (the bytes before the next one read or written) of the named
// file device, or of the current device for a null name; FUNCTION when that is not an
// open file device.
const Value* rt_dev_file_position(const Value* name);

}  // namespace kovra
