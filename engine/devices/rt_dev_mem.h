// The shared-memory channel device "|MEM|name": two engines of one instance exchange
// bytes in both directions through the channel's shared area (rt_dev_mem_area). The
// first opener is side A, the second side B, a third is refused. Binary by default; text
// mode ends a READ at LF. Waits poll with SpinTimeout sleeps that run the wait checks.
#pragma once

#include <cstdint>

#include "engine/devices/rt_dev.h"

namespace kovra {

// OPEN of a "|MEM|" name with the parameter list the interpreter filled: the new record,
// or null when the area cannot be made or joined.
DeviceRecord* rt_dev_mem_open(const Value* name, int count, int64_t timeout_ms);

}  // namespace kovra
