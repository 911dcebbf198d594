// The outcome of a timed device operation (READ or OPEN with a time-out): $TEST lives in
// the M levels the runtime keeps, so the runtime installs its store at its start.
#pragma once

#include "engine/core/kvr_upcall.h"

namespace kovra {

// True when the operation was done in time. Until the runtime is installed there are
// no M levels and no $TEST to record it in: the outcome is dropped.
extern Upcall<void(bool in_time)> rt_dev_set_test;

}  // namespace kovra
