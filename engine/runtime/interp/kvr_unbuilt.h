// Calls of the interpreter into behaviour not built yet: the structured system
// variables, SET $BIT of a local, $TEXT of a routine line, the inter-job debugger and the
// listener's job information requests. Each is a slot with its minimal behaviour, listed
// by upcalls_unwired() until the code that has the real one installs it.
#pragma once

#include "engine/core/kvr_upcall.h"
#include "engine/core/rt_var.h"
#include "engine/core/kvr_variable_op.h"

namespace kovra {

struct CountedName;
struct ProcessContext;

// An operation of the reference dispatch on a structured system variable, its
// subscripts canonic (the arguments as for kvr_global_access). Not built yet: raises
// UNIMPLEMENTED in "kvr_ssvn".
extern Upcall<const Value*(VariableOp, RefRecord&, const Value*, const Value*)> kvr_ssvn_access;
// SET $BIT of a local variable, the position checked. Not built yet: raises
// UNIMPLEMENTED in "rt_func_bit".
extern Upcall<void(RefRecord&, const Value*, const Value*)> kvr_local_set_bit;
// The inter-job debugger's look at a new place (flag 0 on entering, 1 on returning)
// and at the start of a line run or job. Not built yet: returns, as no debugger can
// attach.
extern Upcall<void(int)> kvr_debug_place;
extern Upcall<void()> kvr_debug_attach;
// Pushes the source line at label+offset^|namespace|routine as $TEXT reads it; the
// runtime installs that reader. Until then it raises NOLINE.
extern Upcall<const Value*(const CountedName&, int, const CountedName&, const CountedName&)> kvr_text_line;
// Serves a request control event on the listener thread: the job information or the
// debugger command in the ServerBlock's mailbox, while the main thread is parked on the
// context's state words. Not built yet: nothing, as no process can ask (^$JOB
// information and the debugger are not built).
extern Upcall<void(ProcessContext*)> rt_job_info_request;

}  // namespace kovra
