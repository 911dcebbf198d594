// The inter-job debugger. A debugger (M code calling $VIEW("DBG",...)) controls a target
// engine of the same instance through the request mailbox; the target's listener thread
// serves the commands while its main thread is parked, and the interpreter's place hook
// stops the target where a breakpoint fires.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

struct ExecContext;
struct StackFrame;

// The commands of $VIEW("DBG", code, ...).
enum DebugCommand : int32_t {
  dbg_query = 1000,
  dbg_attach = 1001,
  dbg_detach = 1002,
  dbg_stop = 1003,
  dbg_break_add = 1004,
  dbg_break_remove = 1005,
  dbg_evaluate = 1006,
  dbg_item = 1007,
  dbg_stack = 1008,
  dbg_detach_end = 1009,
  dbg_resume = 1010,
  dbg_register_next = 1014,
  dbg_unregister = 1015,
  dbg_take_attached = 1016,
};

// The status of a served command.
enum DebugStatus : int32_t {
  ds_done = 0,
  ds_other_debugger = 2,
  ds_not_stopped = 3,
  ds_no_debugger = 4,
};

// A target's run state.
enum DebugRunState : int32_t { drs_running = 5, drs_stopped = 7 };

// Breakpoint kinds below 0; a kind of 0 or more is a step point for that stack level.
enum BreakKind : int32_t { bk_step_into = -1, bk_once = -2, bk_persistent = -3 };

struct Breakpoint {
  int32_t kind;
  std::string label;
  int32_t offset;  // from the label, when the frame has one
  int32_t line;    // the frame's line offset, when it has no label
  std::string nspace;
  std::string routine;
};

// ---- the target (rt_debug_target.cpp) ---------------------------------------------------

// The look at a new place (returning 1 after a QUIT back to a caller, else 0). With no
// debugger attached it costs one atomic load. A debugger that is no longer a live job
// is dropped with the breakpoints; where a breakpoint fires in a routine whose source is
// stored, the process stops at a safe point until its debugger lets it go.
void rt_debug_place_hook(int returning);
// The first record that fires at the current place, walking newest first under the
// breakpoints' mutex; fired step points and one-shot places are removed.
bool rt_debug_find_breakpoint(int returning);
bool rt_debug_breakpoint_matches(const StackFrame& frame, const Breakpoint& breakpoint);
// The current frame has a routine whose ^ROUTINE(routine,1) is defined in its namespace.
bool rt_debug_source_stored();
void rt_debug_drop_breakpoints();
// Once per process, before its first line: when a debugger is registered for the next
// job and this process is the first to take the attached-job word, it attaches to that
// debugger and stops.
void rt_debug_attach_at_start();
// A step of a stopped main thread: a debugger that is no longer a live job is dropped
// with the breakpoints, and a process it had stopped runs on.
void rt_debug_frozen_step();
// The listener's serve of a command (the upcall rt_debug_serve_command).
int32_t rt_debug_serve(int32_t word, int32_t state, std::string_view request, std::string& reply);

// ---- evaluation on the target (rt_debug_evaluate.cpp) -------------------------------------

// The expression's value as text, or none with `error` set to the job's error text.
// Runs on the listener thread while the main thread is parked: breakpoints never fire
// inside, and the error state, the naked indicator, the attached debugger and the
// calling level (its place and routine) are as they were afterwards.
std::optional<std::string> rt_debug_evaluate(std::string_view expression, std::string& error);
// Command 1007's item as the special variable gives it; empty for an unknown item.
std::string rt_debug_item(int32_t item);
// Command 1008's description of a level, as M value bytes (16-bit header and body).
std::string rt_debug_stack(int32_t level);

// ---- the debugger (rt_debug_view.cpp) ---------------------------------------------------

// $VIEW("DBG", code, ...): args[0] is "DBG". The result, pushed.
const Value* rt_debug_view_command(std::span<const Value* const> args, ExecContext& context);
// The detach of process pid (0: this one): its registration for the next job ends, and
// the target it last controlled is sent 1002 in its name. True when nothing is left.
bool rt_debug_detach(int32_t pid);

}  // namespace kovra
