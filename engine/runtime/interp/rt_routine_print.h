// ZPRINT: lines of a routine's source, read from the global ROUTINE of its namespace
// (^|ns|ROUTINE(routine,n), lines numbered from 1, the first missing line ends it), on
// the current device.
#pragma once

namespace kovra {

struct CallRecord;

// The from-place and the to-place as call records hold them (label, offset, environment,
// routine; each null when absent), null for an absent place. The routine is the
// from-place's, else the one of the current routine slot: with neither, nothing is
// printed. A label is the leading label of a line, compared byte for byte; an offset
// counts lines from the label's line, or from the top without a label. Errors of the
// global reads stop the listing; the naked indicator stays as it was.
void rt_routine_print(const CallRecord* from, const CallRecord* to);

}  // namespace kovra
