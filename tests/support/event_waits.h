// The wait of one slice for the first of two single event slots by their numbers, as the
// tests and probes poll them: a single slot needs no generation read before the wait.
#pragma once

#include <string>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_event.h"

namespace kovra::test {

// The slot raised first, or -1 after the slice; a broadcast slot throws `exception`, as
// a wait without a generation read before asking could miss its answer.
inline int event_wait_single(int a, int b) {
  for (const int slot : {a, b}) {
    if (rt_event_slot_kind(slot) == slot_broadcast)
      throw exception("Event slot " + std::to_string(slot) + " is a broadcast slot, waited for without a generation");
  }
  return rt_event_wait_any(EventWatch{a, 0}, EventWatch{b, 0});
}

}  // namespace kovra::test
