#include "engine/storage/db_hooks.h"

#include "engine/runtime/rt_error.h"

namespace kovra {

namespace {

void minimal_safe_point() {}

void minimal_check_interrupt() {
  if (interrupt_flag().exchange(false)) rt_raise_kind(ek_interrupt, "rt_dev_con", 199);
}

void minimal_init_pattern_tables(unsigned char*, const unsigned char*, const unsigned char*) {}

void minimal_naked_reset(int) {}

int minimal_namespace_index(const Value*) { return -1; }

void minimal_map_global(RefRecord*) {}

constexpr Hooks kMinimal{minimal_safe_point,  minimal_check_interrupt, minimal_init_pattern_tables,
                         minimal_naked_reset, minimal_namespace_index, minimal_map_global};

}  // namespace

Hooks& hooks() {
  static Hooks installed = kMinimal;
  return installed;
}

std::vector<std::string> hooks_unwired() {
  const Hooks& h = hooks();
  std::vector<std::string> names;
  if (h.safe_point == kMinimal.safe_point) names.emplace_back("safe_point");
  if (h.check_interrupt == kMinimal.check_interrupt) names.emplace_back("check_interrupt");
  if (h.init_pattern_tables == kMinimal.init_pattern_tables) names.emplace_back("init_pattern_tables");
  if (h.naked_reset == kMinimal.naked_reset) names.emplace_back("naked_reset");
  if (h.namespace_index == kMinimal.namespace_index) names.emplace_back("namespace_index");
  if (h.map_global == kMinimal.map_global) names.emplace_back("map_global");
  return names;
}

std::atomic<bool>& interrupt_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void hooks_wait_checks() {
  hooks().safe_point();
  hooks().check_interrupt();
}

}  // namespace kovra
