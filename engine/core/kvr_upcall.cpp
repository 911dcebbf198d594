/*
 * Puts each slot into the process-wide list as it is constructed; the name is kept as a pointer,
 * so its characters must outlive the slot.
 */
#include "engine/core/kvr_upcall.h"

namespace kovra {

UpcallSlot::UpcallSlot(const char* name) : name_(name) { upcall_slots().push_back(this); }

}  // namespace kovra
