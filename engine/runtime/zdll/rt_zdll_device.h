// DLL devices: a device whose name begins with "|Z" or "|z" is a user library's. OPEN
// "|Z<name>|<text>" loads "Z<name>.so" from the library folder, takes the device
// interface of its GetZDevice export and opens a handle through it; the device's slots
// are the library's entries, each called behind the fault guard with the engine
// interface, its code turned into an M error.
#pragma once

#include <cstdint>

#include "engine/core/rt_var.h"

namespace kovra {

struct DeviceRecord;

// The open routine of the DLL kind (the device table's `rt_dev_open_dll` slot): the new
// record, or null when the library's open failed ($TEST 0 with a timeout).
DeviceRecord* rt_zdll_open_device(const Value* name, int count, int64_t timeout_ms);

// The error of an entry's code: nothing for 0; READ, WRITE, ENDOFFILE, DEVICE for 1 to
// 4; any other code an error of the ZTRAP kind whose $ZERROR begins with <ZDEVICEn>.
void rt_zdll_device_error(int32_t code);

}  // namespace kovra
