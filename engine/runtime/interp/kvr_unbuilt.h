// Calls of the interpreter into behaviour that lives above it or is not built yet: the
// structured system variables, SET $BIT of a local, $TEXT of a routine line, the
// inter-job debugger and the listener's requests. Each is a slot with its minimal
// behaviour, listed by upcalls_unwired() until the code that has the real one installs it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/kvr_upcall.h"
#include "engine/core/rt_var.h"
#include "engine/core/kvr_variable_op.h"

namespace kovra {

struct CountedName;
struct ProcessContext;

// An operation of the reference dispatch on a structured system variable, its
// subscripts canonic (the arguments as for kvr_ssvn_dispatch, which the engine
// installs). Without it: UNIMPLEMENTED in "kvr_ssvn".
extern Upcall<const Value*(VariableOp, RefRecord&, const Value*, const Value*)> kvr_ssvn_access;
// SET $BIT of a local variable, the position checked. Not built yet: raises
// UNIMPLEMENTED in "rt_func_bit".
extern Upcall<void(RefRecord&, const Value*, const Value*)> kvr_local_set_bit;
// The inter-job debugger's look at a new place (flag 0 on entering, 1 on returning)
// and at the start of a line run or job; the engine installs rt_debug's. Without it:
// returns, as no debugger can attach.
extern Upcall<void(int)> kvr_debug_place;
extern Upcall<void()> kvr_debug_attach;
// Pushes the source line at label+offset^|namespace|routine as $TEXT reads it; the
// runtime installs that reader. Until then it raises NOLINE.
extern Upcall<const Value*(const CountedName&, int, const CountedName&, const CountedName&)> kvr_text_line;
// Serves a request control event on the listener thread: the job information or the
// debugger command in the ServerBlock's mailbox, while the main thread is parked on the
// context's state words. The engine installs rt_jobinfo_serve; without it nothing is
// served and a requester gives up after its wait.
extern Upcall<void(ProcessContext*)> rt_job_info_request;
// A debugger command (a request word other than 0, 1 and 2) served by the listener;
// `state` is the process state in effect before the request, the result the one to put
// back. `request` holds the sender's pid and the arguments; the answer goes to `reply`
// (its status word, then the result), which stays empty for a word that is no command.
// Without the debugger nothing is served and `state` comes back.
extern Upcall<int32_t(int32_t word, int32_t state, std::string_view request, std::string& reply)>
    rt_debug_serve_command;
// The debugger's control event: its breakpoints cleared; the engine installs rt_debug's.
// Without it there are none.
extern Upcall<void()> rt_debug_clear_breakpoints;

}  // namespace kovra
