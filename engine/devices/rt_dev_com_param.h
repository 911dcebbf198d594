// The port keywords of the serial port device, checked into one record before anything
// is changed: a value out of range raises DEVPARAM in "rt_dev_com".
#pragma once

#include "engine/devices/rt_dev_param.h"
#include "platform/serial_port.h"

namespace kovra {

struct ComKeywords {
  SerialSettings line;
  int dtr = -1;         // 0 or 1: the DTR line off or on; -1 leave it
  int rts = -1;         // 0 or 1: the RTS line off or on; -1 leave it
  int event_char = -1;  // EVTCHAR's byte; -1 not given
  bool any = false;     // a keyword that changes the line settings was given
};

// The port keywords of the list. DSR, DSRS, TXC, ABORTONERROR, NULL, DTR 2 and 3, RTS 3,
// XONLIM, XOFFLIM, ERRORCHAR, EOFCHAR and BUFSIZE are checked but have no effect here.
ComKeywords rt_dev_com_keywords(const DeviceParam* params, int count);

}  // namespace kovra
