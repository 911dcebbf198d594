#include "engine/storage/db_hooks.h"

#include "engine/runtime/rt_error.h"
#include "engine/runtime/rt_frame.h"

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

const Value* minimal_read_reference(const Value* ref) {
  rt_raise_kind(ek_unimplemented, "kvr_runtime", 3987, ref);
}

void minimal_debug_place(int) {}

void minimal_debug_attach() {}

void minimal_pop_for_records(StackFrame* frame) { frame->for_list = nullptr; }

const Value* minimal_text_line(const CountedName&, int, const CountedName&, const CountedName&) {
  rt_raise_kind(ek_noline, "rt_func_text", 0);
}

constexpr Hooks kMinimal{minimal_safe_point,      minimal_check_interrupt, minimal_init_pattern_tables,
                         minimal_naked_reset,     minimal_namespace_index, minimal_map_global,
                         minimal_read_reference,  minimal_debug_place,     minimal_debug_attach,
                         minimal_pop_for_records, minimal_text_line};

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
  if (h.read_reference == kMinimal.read_reference) names.emplace_back("read_reference");
  if (h.debug_place == kMinimal.debug_place) names.emplace_back("debug_place");
  if (h.debug_attach == kMinimal.debug_attach) names.emplace_back("debug_attach");
  if (h.pop_for_records == kMinimal.pop_for_records) names.emplace_back("pop_for_records");
  if (h.text_line == kMinimal.text_line) names.emplace_back("text_line");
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
