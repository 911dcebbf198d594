#include "engine/core/kvr_upcall.h"

#include <algorithm>

namespace kovra {

namespace {

std::vector<const UpcallSlot*>& slots() {
  static std::vector<const UpcallSlot*> all;
  return all;
}

}  // namespace

UpcallSlot::UpcallSlot(const char* name) : name_(name) { slots().push_back(this); }

std::vector<std::string> upcalls_unwired() {
  std::vector<std::string> names;
  for (const UpcallSlot* slot : slots())
    if (!slot->installed()) names.emplace_back(slot->name());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kovra
