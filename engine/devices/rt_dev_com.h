// The serial port device "|COM|n": the port that key COM<n> of section Serial of
// kovra.ini names (default /dev/ttyS<n-1>), held exclusively, in raw mode, with its line
// settings from device parameters; READ and WRITE wait in slices that serve the safe
// point and Ctrl-C; $ZA is the event mask the device keeps, $ZB the errors the port
// counted since the last $ZB.
#pragma once

#include <cstdint>

#include "engine/devices/rt_dev.h"

namespace kovra {

// OPEN of a "|COM|" name with the parameter list the interpreter filled: the new
// record, or null when the name is no port number or the port cannot be opened.
// DEVPARAM for a keyword out of range (before the port is opened) and for settings the
// port does not take (the port is then closed again).
DeviceRecord* rt_dev_com_open(const Value* name, int count, int64_t timeout_ms);

// For $VIEW, on the current device, which must be a serial port (else FUNCTION):
// waits until one of the events of the mask happens and gives those that did; 0 for a
// mask of 0 or when the timeout (seconds; null: none) passes.
const Value* rt_dev_com_wait_event(const Value* mask, const Value* timeout);
// A modem-line or flow function by its code (1 XOFF, 2 XON, 3 RTS on, 4 RTS off, 5 DTR
// on, 6 DTR off, 7 reset: nothing, 8 break on, 9 break off); FUNCTION for another code,
// DEVICE when the port refuses. The empty string.
const Value* rt_dev_com_escape(const Value* function);
// The modem status bits (CTS 16, DSR 32, RING 64, RLSD 128); DEVICE on a port without
// modem lines.
const Value* rt_dev_com_modem_status();

}  // namespace kovra
