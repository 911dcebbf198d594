// ZPRINT: lines of a routine's source, read from the global ROUTINE of its namespace
// (^|ns|ROUTINE(routine,n), lines numbered from 1, the first missing line ends it), on
// the current device.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

struct CallRecord;

// A routine's source: its namespace (null: the current one) and name, both strings.
struct RoutineSource {
  const Value* nspace;
  const Value* routine;
};
// Line n of the source, or null when that node is undefined; on the StringStack. It
// moves the naked indicator, as every global read does: callers keep it (NakedSave).
const Value* rt_routine_source_line(const RoutineSource& source, int64_t n);
// The number of the first line whose leading label is `label`, byte for byte; nullopt
// when the lines end (at the first undefined one) without it.
std::optional<int64_t> rt_routine_source_label(const RoutineSource& source, std::string_view label);
// Whether ^ROUTINE(routine) of the namespace has data.
bool rt_routine_source_exists(const RoutineSource& source);

// The from-place and the to-place as call records hold them (label, offset, environment,
// routine; each null when absent), null for an absent place. The routine is the
// from-place's, else the one of the current routine slot: with neither, nothing is
// printed. A label is the leading label of a line, compared byte for byte; an offset
// counts lines from the label's line, or from the top without a label. Errors of the
// global reads stop the listing; the naked indicator stays as it was.
void rt_routine_print(const CallRecord* from, const CallRecord* to);

}  // namespace kovra
