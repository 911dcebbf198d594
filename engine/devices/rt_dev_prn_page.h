// The printer's page keywords (ORIENTATION, COPIES, QUALITY, COLOR, DUPLEX, COLLATE) as
// IPP attributes of the one job a printer device submits: the printer's own settings,
// which every user shares, are never changed.
#pragma once

#include "engine/devices/rt_dev_param.h"
#include "platform/print_spooler.h"

namespace kovra {

// Adds an attribute for each page keyword of the list that has a value the keyword
// knows (words compared ignoring letter case); a word it does not know adds nothing.
void rt_dev_prn_page_attributes(const DeviceParam* params, int count, PrintJob& job);

}  // namespace kovra
