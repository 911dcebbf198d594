// Calls from the shared code into parts of the system that come later (the safe point
// of the interpreter, the console's interrupt, pattern matching, the global B-trees).
// Each slot has an honest minimal behaviour until the program that has the real one
// installs it; `hooks_unwired` names the slots still at that behaviour. A slot whose
// real behaviour is built starts with it installed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

struct Value;
struct RefRecord;
struct StackFrame;
struct CountedName;
struct DeviceRecord;

// One open routine per device kind (the DeviceKind numbers of the device table).
inline constexpr int kDeviceKindCount = 16;
using DeviceOpenRoutine = DeviceRecord* (*)(int kind, const Value* name, int count, int64_t timeout_ms);
struct ProcessContext;

// The variable operations the reference dispatch hands to a kind's layer.
enum VariableOp : int {
  vo_get,
  vo_data,
  vo_order,
  vo_query,
  vo_set,
  vo_set_bit,
  vo_increment,
  vo_kill,
  vo_kvalue,
  vo_ksubscripts,
};

struct Hooks {
  // Obeys freeze and terminate requests. Installed: rt_proc_safe_point.
  void (*safe_point)();
  // Ctrl-C check. Minimal: when the process interrupt flag is set, clears it and
  // raises INTERRUPT at "rt_dev_con" line 199.
  void (*check_interrupt)();
  // Fills the 1088 bytes of pattern-match character tables from the case maps.
  // Minimal: leaves them zero (no pattern matching yet).
  void (*init_pattern_tables)(unsigned char* tables, const unsigned char* upper, const unsigned char* lower);
  // Resets the naked indicator (mode 1: the first level holding a copy, 2: every
  // level). Installed: rt_naked_reset.
  void (*naked_reset)(int mode);
  // The database index of a namespace (a string Value, case-insensitive; null: the
  // current namespace), or -1. Installed: db_config_namespace_index.
  int (*namespace_index)(const Value* name);
  // Places a global reference in the namespace of its database (the %SYS, TEMP and
  // routine-global rules). Installed: db_gbl_map_database, a missing namespace left so.
  void (*map_global)(RefRecord* ref);
  // An operation of the reference dispatch on a global, and on a structured system
  // variable, its subscripts canonic: vo_get gives the node's value or null, vo_data,
  // vo_order, vo_query and vo_increment their result; `a` and `b` are the operation's
  // arguments (direction, value, increment, bit position and bit). Globals installed:
  // kvr_global_access. Structured variables minimal: raise UNIMPLEMENTED, as they
  // cannot be reached yet.
  const Value* (*global_access)(VariableOp op, RefRecord& ref, const Value* a, const Value* b);
  const Value* (*ssvn_access)(VariableOp op, RefRecord& ref, const Value* a, const Value* b);
  // SET $BIT of a local variable, the position checked. Minimal: raises UNIMPLEMENTED,
  // as the bit-string functions come later.
  void (*local_set_bit)(RefRecord& ref, const Value* position, const Value* bit);
  // The inter-job debugger's look at a new place (flag 0 on entering, 1 on returning)
  // and at the start of a line run or job. Minimal: return, as no debugger can attach.
  void (*debug_place)(int flag);
  void (*debug_attach)();
  // Removes every FOR record of a frame, each putting the frame's saved marks back.
  // Installed: kvr_runtime_util_pop_all_nested.
  void (*pop_for_records)(StackFrame* frame);
  // Pushes the source line at label+offset^|namespace|routine ($TEXT), raising an M
  // error when it cannot be read. Minimal: raises NOLINE, as no routine can be read yet.
  const Value* (*text_line)(const CountedName& label, int offset, const CountedName& routine,
                            const CountedName& nspace);
  // Appends the journal record of a KILL of one global node: the reference (its
  // namespace as the database mapping left it), the node's EncodedKey, and the removed
  // value (a jrn_kill_node record) or null (a jrn_kill record). Installed:
  // db_journal_kill_hook.
  void (*journal_kill)(const RefRecord& ref, const unsigned char* key, int count, const Value* removed);
  // A routine's compiled object left the routine global: drops it from the shared
  // routine cache and from this process's routine slots (null routine: every routine of
  // the namespace). Installed: kvr_routine_cache_drop.
  void (*drop_routine)(const Value* nspace, const Value* routine);
  // Serves a request control event on the listener thread: the job information or the
  // debugger command in the ServerBlock's mailbox, while the main thread is parked on
  // the context's state words. Minimal: nothing, as no process can ask yet (^$JOB
  // information and the debugger come later).
  void (*job_info_request)(ProcessContext* context);
  // OPEN of the device kinds that come later (file, pipe, TCP, serial port, shared-memory
  // channel, string store, printer, DLL device), indexed by kind: the name, the count of
  // the parameter list the interpreter filled, the timeout in milliseconds (-1: none);
  // the new record, or null when the open failed. Other kinds' entries are null: the
  // device table opens or refuses them itself. Minimal: raises UNIMPLEMENTED, as none
  // of those kinds is built yet.
  std::array<DeviceOpenRoutine, kDeviceKindCount> device_kinds;
};

Hooks& hooks();
// Names of the slots that still hold their minimal behaviour.
std::vector<std::string> hooks_unwired();

// Set on Ctrl-C (by the console and telnet devices), cleared by the interrupt check.
std::atomic<bool>& interrupt_flag();

// What every poll loop runs between two attempts: the safe point, then the Ctrl-C check.
void hooks_wait_checks();

}  // namespace kovra
