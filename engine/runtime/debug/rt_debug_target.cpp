/*
 * Lets a debugger in another process control this one, from the controlled side. The state is one
 * attached debugger, a run state and a breakpoint list. Requests arrive in rt_debug_serve, which
 * updates that state, writes the reply and returns the process state to go on with. The main
 * thread meets the same state in rt_debug_place_hook and stops itself when a breakpoint fires in a
 * routine whose source is stored. Apart from a query or an attach, a command is refused unless its
 * sender is the attached debugger. The hook and the frozen step drop a debugger that has died,
 * along with its breakpoints.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "engine/runtime/debug/rt_debug.h"
#include "engine/runtime/debug/rt_debug_wire.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/interp/rt_routine_print.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_proc_control.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"
#include "platform/process.h"

namespace kovra {

namespace {

// The debugger that controls this process (0: none), read by the main thread once per
// place move; the run state; the breakpoints, newest first, shared by the main and the
// listener thread under their mutex.
std::atomic<int32_t> g_attached{0};
std::atomic<int32_t> g_run_state{drs_running};
std::mutex g_breaks_mutex;
std::vector<Breakpoint> g_breaks;
bool g_start_attach_done = false;  // main thread only

bool debugger_alive(int32_t pid) { return rt_job_exists(pid) != 0 && rt_proc_alive(pid); }

// Drops `debugger` when it is still the attached one; true when this call dropped it.
bool drop(int32_t debugger) {
  // The exchange succeeds while the dead debugger is still recorded. If another one has attached
  // since the caller's load, it fails, and the newcomer keeps its attachment and its breakpoints.
  int32_t expected = debugger;
  if (!g_attached.compare_exchange_strong(expected, 0)) return false;
  rt_debug_drop_breakpoints();
  return true;
}

// Parks the main thread at a safe point until the debugger lets it go.
void stop() {
  g_run_state.store(drs_stopped);
  // The state must be frozen before the safe point is reached, since that call is where the thread
  // waits on it.
  rt_proc_set_state(ps_frozen);
  rt_proc_safe_point();
}

// Sets `removed` when the breakpoint is spent by firing, which the caller then erases; persistent
// ones stay. A kind outside the named ones is a frame level to come back to: with kind 5, a move
// with `returning` 0 fires at level 5 or lower, a returning one at level 4 or lower. Other
// negative kinds do not fire.
bool fires(const StackFrame& frame, const Breakpoint& b, int returning, int level, bool& removed) {
  removed = false;
  switch (b.kind) {
    case bk_step_into:
      removed = true;
      return true;
    case bk_once:
      removed = rt_debug_breakpoint_matches(frame, b);
      return removed;
    case bk_persistent:
      return returning == 0 && rt_debug_breakpoint_matches(frame, b);
    default:
      if (b.kind < 0) return false;
      removed = returning != 0 ? level < b.kind : level <= b.kind;
      return removed;
  }
}

std::string_view frame_namespace(const StackFrame& frame) {
  // A frame without a namespace of its own counts as running in the process's current one.
  if (frame.nspace.length != 0) return rt_counted_name(frame.nspace);
  const ProcessContext& context = rt_name_utils_context();
  return {context.namespace_name, context.namespace_length};
}

// The resume code of a command that names none: a stopped target stays stopped.
int32_t keep(int32_t state) { return g_run_state.load() == drs_running ? state : int32_t(ps_frozen); }

void answer(std::string& reply, int32_t status) { rt_debug_put_int(reply, status); }

// The fields must be read in the order in which the sender's `arguments` writes them for
// dbg_break_add, as the bytes carry no field names.
Breakpoint read_breakpoint(DebugReader& in) {
  Breakpoint b;
  b.kind = in.next_int();
  b.label = in.next_text();
  b.offset = in.next_int();
  b.line = in.next_int();
  b.nspace = in.next_text();
  b.routine = in.next_text();
  return b;
}

void remove_breakpoint(DebugReader& in) {
  const int32_t line = in.next_int();
  const std::string_view nspace = in.next_text();
  const std::string_view routine = in.next_text();
  const bool any_namespace = routine.starts_with('%');
  const std::lock_guard lock(g_breaks_mutex);
  // Matches by line, routine and namespace, not by label or offset. The newest match goes and an
  // older duplicate stays; without a match nothing changes, and the sender still gets ds_done.
  const auto found = std::find_if(g_breaks.begin(), g_breaks.end(), [&](const Breakpoint& b) {
    return b.line == line && b.routine == routine && (any_namespace || b.nspace == nspace);
  });
  if (found != g_breaks.end()) g_breaks.erase(found);
}

// Commands 1006 to 1008 on a stopped target: the reply's values. Breakpoints never
// fire inside an evaluation: the debugger is set aside meanwhile.
void look(int32_t word, DebugReader& in, std::string& reply) {
  // With 0 stored, rt_debug_place_hook returns at its first test. The destructor puts the debugger
  // back on each way out of the switch.
  struct Aside {
    int32_t kept = g_attached.exchange(0);
    ~Aside() { g_attached.store(kept); }
  } aside;
  switch (word) {
    case dbg_evaluate: {
      std::string error;
      const std::optional<std::string> value = rt_debug_evaluate(in.next_text(), error);
      if (value) {
        // An empty error text comes first, so the receiver knows that a value follows; a failed
        // evaluation sends the error text alone.
        rt_debug_put_text(reply, "");
        rt_debug_put_text(reply, *value);
      } else {
        rt_debug_put_text(reply, error);
      }
      return;
    }
    case dbg_item:
      rt_debug_put_text(reply, rt_debug_item(in.next_int()));
      return;
    default:
      // Appended without a length of its own: the receiver reads this as a text, so rt_debug_stack
      // must deliver bytes that already start with one.
      reply += rt_debug_stack(in.next_int());
  }
}

}  // namespace

void rt_debug_drop_breakpoints() {
  // The mutex is not recursive, so a caller must not hold it here.
  const std::lock_guard lock(g_breaks_mutex);
  g_breaks.clear();
}

bool rt_debug_breakpoint_matches(const StackFrame& frame, const Breakpoint& b) {
  if (frame.label.length == 0) {
    if (frame.line_offset != b.line) return false;
  } else if (rt_counted_name(frame.label) != b.label || frame.line_offset != b.offset) {
    return false;
  }
  const std::string_view routine = rt_counted_name(frame.routine);
  if (routine != b.routine) return false;
  return routine.starts_with('%') || frame_namespace(frame) == b.nspace;
}

bool rt_debug_find_breakpoint(int returning) {
  const StackFrame& frame = *rt_frame_current();
  const int level = rt_frame_level();
  const std::lock_guard lock(g_breaks_mutex);
  for (auto it = g_breaks.begin(); it != g_breaks.end(); ++it) {
    bool removed = false;
    if (!fires(frame, *it, returning, level, removed)) continue;
    // Erasing invalidates the iterator, which is why the loop ends right after; at most one
    // breakpoint is used up per call.
    if (removed) g_breaks.erase(it);
    return true;
  }
  return false;
}

bool rt_debug_source_stored() {
  const StackFrame& frame = *rt_frame_current();
  if (frame.routine.length == 0) return false;
  const StringStackMark mark;
  const NakedSave naked;
  const std::string_view nspace = frame_namespace(frame);
  const std::string_view routine = rt_counted_name(frame.routine);
  const RoutineSource source{rt_var_push_bytes(nspace.size(), nspace.data()),
                             rt_var_push_bytes(routine.size(), routine.data())};
  return rt_routine_source_line(source, 1) != nullptr;
}

void rt_debug_place_hook(int returning) {
  const int32_t debugger = g_attached.load(std::memory_order_relaxed);
  if (debugger == 0) return;
  if (!debugger_alive(debugger)) {
    // Reset by the call that did the drop, so the run state set by a newly attached debugger is
    // not overwritten.
    if (drop(debugger)) g_run_state.store(drs_running);
    return;
  }
  if (rt_debug_find_breakpoint(returning) && rt_debug_source_stored()) stop();
}

void rt_debug_frozen_step() {
  const int32_t debugger = g_attached.load(std::memory_order_relaxed);
  if (debugger == 0 || debugger_alive(debugger) || !drop(debugger)) return;
  // A stop of the dead debugger's ends with it; a freeze from elsewhere stays.
  if (g_run_state.exchange(drs_running) == drs_stopped) {
    int32_t frozen = ps_frozen;
    // Goes to running from frozen alone; a state set meanwhile, such as ps_terminate, is kept.
    std::atomic_ref(rt_name_utils_context().process_state).compare_exchange_strong(frozen, ps_running);
  }
}

void rt_debug_attach_at_start() {
  if (g_start_attach_done) return;
  // Set before the lookups, so a start without a registered debugger is not tried again later.
  g_start_attach_done = true;
  ServerBlock* block = shm_server_block_held();
  if (block == nullptr) return;
  const int32_t debugger = std::atomic_ref(block->registered_debugger).load();
  if (debugger == 0) return;
  // Only the first process to start takes the registration's place.
  int32_t none = 0;
  if (!std::atomic_ref(block->attached_job).compare_exchange_strong(none, platform_process_id())) return;
  g_attached.store(debugger);
  stop();
}

int32_t rt_debug_serve(int32_t word, int32_t state, std::string_view request, std::string& reply) {
  if (word < dbg_query || word > dbg_resume) return state;
  if (word == dbg_query) {
    // A query is answered to anyone, before the sender is read.
    answer(reply, g_run_state.load());
    return state;
  }
  DebugReader in{request};
  const int32_t sender = in.next_int();
  const int32_t attached = g_attached.load();
  if (word == dbg_attach) {
    // Attaching again by the same debugger is accepted and stops the target once more.
    if (attached != 0 && attached != sender) {
      answer(reply, ds_other_debugger);
      return keep(state);
    }
    g_attached.store(sender);
    g_run_state.store(drs_stopped);
    answer(reply, ds_done);
    return ps_frozen;
  }
  if (attached == 0 || attached != sender) {
    answer(reply, attached == 0 ? ds_no_debugger : ds_other_debugger);
    return keep(state);
  }
  switch (word) {
    case dbg_detach:
      g_attached.store(0);
      rt_debug_drop_breakpoints();
      g_run_state.store(drs_running);
      answer(reply, ds_done);
      return ps_running;
    case dbg_stop:
      g_run_state.store(drs_stopped);
      answer(reply, ds_done);
      return ps_frozen;
    case dbg_break_add: {
      Breakpoint b = read_breakpoint(in);
      {
        const std::lock_guard lock(g_breaks_mutex);
        g_breaks.insert(g_breaks.begin(), std::move(b));
      }
      answer(reply, ds_done);
      return keep(state);
    }
    case dbg_break_remove:
      remove_breakpoint(in);
      answer(reply, ds_done);
      return keep(state);
    case dbg_evaluate:
    case dbg_item:
    case dbg_stack:
      // These commands look at the frames of a halted program, so a running target refuses them
      // and keeps its state.
      if (g_run_state.load() != drs_stopped) {
        answer(reply, ds_not_stopped);
        return keep(state);
      }
      answer(reply, ds_done);
      look(word, in, reply);
      return ps_frozen;
    case dbg_detach_end:
      g_attached.store(0);
      g_run_state.store(drs_running);
      answer(reply, ds_done);
      return ps_terminate;
    default:  // dbg_resume
      g_run_state.store(drs_running);
      answer(reply, ds_done);
      return ps_running;
  }
}

}  // namespace kovra
