/*
 * Holds the table of routines through which shared code calls parts that may be installed later.
 * hooks() hands out the one process-wide copy, made from kStart, and a routine is installed by
 * assigning to its slot. kStart itself stays unchanged, so hooks_unwired can compare the two. It
 * is filled by position, so its entries must keep the field order of Hooks.
 */
#include "engine/storage/shared/db_hooks.h"

#include "engine/devices/rt_dev.h"
#include "engine/functions/rt_func_view.h"

#include "engine/runtime/vars/kvr_global.h"
#include "engine/runtime/interp/kvr_routine_cache_store.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/btree/db_gbl_map.h"
#include "engine/storage/journal/db_journal.h"

namespace kovra {

namespace {

void minimal_check_interrupt() {
  // The exchange reads and clears in one step, so a Ctrl-C that arrives just afterwards stays set
  // for the next check.
  if (interrupt_flag().exchange(false)) rt_raise_kind(ek_interrupt, "rt_dev_con", 199);
}

void minimal_init_pattern_tables(unsigned char*, const unsigned char*, const unsigned char*) {}

void map_global(RefRecord* ref) { db_gbl_map_database(*ref, false); }

// There is no return statement, so this relies on rt_raise_kind not coming back, as do the other
// minimal routines that raise instead of giving a result.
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

void minimal_job_info_request(ProcessContext*) {}

DeviceRecord* minimal_device_open(int, const Value* name, int, int64_t) {
  rt_raise_kind(ek_unimplemented, "rt_dev", 0, name);
}

// The header states the number without seeing DeviceKind; a kind added to the enumeration stops
// the build here until both agree.
static_assert(dk_count == kDeviceKindCount);
// Drives both the starting table and the check in hooks_unwired: a kind left out here keeps a null
// entry and is not reported.
constexpr DeviceKind kLaterKinds[] = {dk_file, dk_pipe, dk_tcp, dk_com, dk_mem, dk_store, dk_prn, dk_dll};

constexpr std::array<DeviceOpenRoutine, kDeviceKindCount> minimal_device_kinds() {
  std::array<DeviceOpenRoutine, kDeviceKindCount> routines{};
  for (const DeviceKind kind : kLaterKinds) routines[kind] = minimal_device_open;
  return routines;
}

// What each slot starts with: the real behaviour where it is built, else the minimal one.
constexpr Hooks kStart{rt_proc_safe_point,    minimal_check_interrupt, minimal_init_pattern_tables,
                       rt_naked_reset,        db_config_namespace_index, map_global,
                       kvr_global_access,     minimal_ssvn_access,     minimal_local_set_bit,
                       minimal_debug_place,   minimal_debug_attach,    kvr_runtime_util_pop_all_nested,
                       minimal_text_line,     db_journal_kill_hook,    kvr_routine_cache_drop,
                       minimal_job_info_request, minimal_device_kinds()};

}  // namespace

// The copy is built on the first call, which the language makes thread-safe, but the slots are
// plain pointers: install them before other threads call through them.
Hooks& hooks() {
  static Hooks installed = kStart;
  return installed;
}

// Slots that start with their real routine are not compared, since for them equality with kStart
// means that they are wired.
std::vector<std::string> hooks_unwired() {
  const Hooks& h = hooks();
  std::vector<std::string> names;
  if (h.check_interrupt == kStart.check_interrupt) names.emplace_back("check_interrupt");
  if (h.init_pattern_tables == kStart.init_pattern_tables) names.emplace_back("init_pattern_tables");
  if (h.ssvn_access == kStart.ssvn_access) names.emplace_back("ssvn_access");
  if (h.local_set_bit == kStart.local_set_bit) names.emplace_back("local_set_bit");
  if (h.debug_place == kStart.debug_place) names.emplace_back("debug_place");
  if (h.debug_attach == kStart.debug_attach) names.emplace_back("debug_attach");
  if (h.text_line == kStart.text_line) names.emplace_back("text_line");
  for (const DeviceKind kind : kLaterKinds)
    if (h.device_kinds[kind] == kStart.device_kinds[kind]) {
      // One name covers all the later kinds: with seven of the eight installed, the list still
      // gets a single entry.
      names.emplace_back("device_kinds");
      break;
    }
  if (h.job_info_request == kStart.job_info_request) names.emplace_back("job_info_request");
  // This name has no slot in Hooks; it depends on what rt_func_view lists as unbuilt.
  if (!rt_func_view_unbuilt_areas().empty()) names.emplace_back("view_areas");
  return names;
}

// A flag, not a count: several Ctrl-C before one check raise a single interrupt.
std::atomic<bool>& interrupt_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void hooks_wait_checks() {
  // The safe point goes first because the interrupt check may leave by an error, which would skip
  // it.
  hooks().safe_point();
  hooks().check_interrupt();
}

}  // namespace kovra
