/*
 * Holds the process's table of replaceable calls, which starts as a copy of kStart and is changed
 * through the reference hooks() returns. The starting functions do nothing, raise an error for the
 * feature, or forward to code that does the work. hooks_unwired finds the untouched slots by
 * comparing the table with kStart, and hooks_wait_checks calls through the table, so a replacement
 * takes effect at the next poll.
 */
#include "engine/storage/db_hooks.h"

#include "engine/runtime/kvr_runtime_util.h"
#include "engine/runtime/rt_error.h"
#include "engine/runtime/rt_frame.h"
#include "engine/runtime/rt_naked.h"
#include "engine/storage/db_config_local.h"
#include "engine/storage/db_gbl_map.h"
#include "engine/storage/db_journal.h"

namespace kovra {

namespace {

void minimal_safe_point() {}

void minimal_check_interrupt() {
  // Reading and clearing are one atomic step: a flag set once raises once, and a Ctrl-C arriving
  // between a separate read and clear cannot be lost.
  if (interrupt_flag().exchange(false)) rt_raise_kind(ek_interrupt, "rt_dev_con", 199);
}

void minimal_init_pattern_tables(unsigned char*, const unsigned char*, const unsigned char*) {}

// Adapts the slot's pointer to a callee that takes a reference, so ref must not be null.
void map_global(RefRecord* ref) { db_gbl_map_database(*ref, false); }

const Value* minimal_global_access(VariableOp, RefRecord& ref, const Value*, const Value*) {
  rt_raise_kind(ek_unimplemented, "kvr_global", 0, rt_var_at(&ref));
}

const Value* minimal_ssvn_access(VariableOp, RefRecord& ref, const Value*, const Value*) {
  rt_raise_kind(ek_unimplemented, "kvr_ssvn", 0, rt_var_at(&ref));
}

void minimal_local_set_bit(RefRecord& ref, const Value*, const Value*) {
  rt_raise_kind(ek_unimplemented, "rt_func_bit", 0, rt_var_at(&ref));
}

void minimal_debug_place(int) {}

void minimal_debug_attach() {}

const Value* minimal_text_line(const CountedName&, int, const CountedName&, const CountedName&) {
  rt_raise_kind(ek_noline, "rt_func_text", 0);
}

// What each slot starts with: the real behaviour where it is built, else the minimal one.
constexpr Hooks kStart{minimal_safe_point,    minimal_check_interrupt, minimal_init_pattern_tables,
                       rt_naked_reset,        db_config_namespace_index, map_global,
                       minimal_global_access, minimal_ssvn_access,     minimal_local_set_bit,
                       minimal_debug_place,   minimal_debug_attach,    kvr_runtime_util_pop_all_nested,
                       minimal_text_line,     db_journal_kill_hook,    kvr_runtime_util_drop_routine};

}  // namespace

Hooks& hooks() {
  // Built on the first call, so static initialisers of other files can already use or replace a
  // slot.
  static Hooks installed = kStart;
  return installed;
}

// A slot is named while it holds the very pointer it started with; putting that pointer back makes
// the name reappear. Slots without a line here, such as map_global, are not reported whatever they
// hold, so a new slot that should be reported needs its own line.
std::vector<std::string> hooks_unwired() {
  const Hooks& h = hooks();
  std::vector<std::string> names;
  if (h.safe_point == kStart.safe_point) names.emplace_back("safe_point");
  if (h.check_interrupt == kStart.check_interrupt) names.emplace_back("check_interrupt");
  if (h.init_pattern_tables == kStart.init_pattern_tables) names.emplace_back("init_pattern_tables");
  if (h.global_access == kStart.global_access) names.emplace_back("global_access");
  if (h.ssvn_access == kStart.ssvn_access) names.emplace_back("ssvn_access");
  if (h.local_set_bit == kStart.local_set_bit) names.emplace_back("local_set_bit");
  if (h.debug_place == kStart.debug_place) names.emplace_back("debug_place");
  if (h.debug_attach == kStart.debug_attach) names.emplace_back("debug_attach");
  if (h.text_line == kStart.text_line) names.emplace_back("text_line");
  if (h.drop_routine == kStart.drop_routine) names.emplace_back("drop_routine");
  return names;
}

std::atomic<bool>& interrupt_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// With the starting check a set flag leaves through a raise, not a return value, so a poll loop
// has no result to test.
void hooks_wait_checks() {
  hooks().safe_point();
  hooks().check_interrupt();
}

}  // namespace kovra
