// The null device "|NULL|": reads give nothing at once, writes are dropped. The principal
// of a job, the stand-in when no other principal could be made, and a device M code may
// OPEN.
#pragma once

#include "engine/devices/rt_dev.h"

namespace kovra {

// A record named "|NULL|", made principal and current.
DeviceRecord* rt_dev_null_open_principal();
// OPEN of a |NULL| name: parameters are ignored; fails only with DEVICELIMIT.
DeviceRecord* rt_dev_null_open(const Value* name, int count);

}  // namespace kovra
