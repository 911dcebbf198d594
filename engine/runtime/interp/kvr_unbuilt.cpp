/*
 * Gives each of the interpreter's calls to outside behaviour a starting target, so that the slots
 * can be called before anything is installed. The fallbacks come in two kinds: those that owe the
 * caller a value or a change to a variable raise an error, while the debugger and listener ones
 * return without doing anything.
 */
#include "engine/runtime/interp/kvr_unbuilt.h"

#include "engine/core/rt_error.h"

namespace kovra {

namespace {

const Value* ssvn_not_built(VariableOp, RefRecord& ref, const Value*, const Value*) {
  // The raise stands in for a result, and the reference goes along as the error's value.
  rt_raise_kind(ek_unimplemented, "kvr_ssvn", 0, rt_var_at(&ref));
}

void local_bit_not_built(RefRecord& ref, const Value*, const Value*) {
  rt_raise_kind(ek_unimplemented, "rt_func_bit", 0, rt_var_at(&ref));
}

void no_debugger_place(int) {}

void no_debugger_attach() {}

const Value* no_routine_line(const CountedName&, int, const CountedName&, const CountedName&) {
  rt_raise_kind(ek_noline, "rt_func_text", 0);
}

void no_job_info_request(ProcessContext*) {}

// Hands back the state it was given, so a caller that puts the result back changes nothing; the
// reply is left untouched.
int32_t no_debug_command(int32_t, int32_t state, std::string_view, std::string&) { return state; }

void no_breakpoints() {}

}  // namespace

Upcall<const Value*(VariableOp, RefRecord&, const Value*, const Value*)> kvr_ssvn_access{"ssvn_access",
                                                                                           ssvn_not_built};
Upcall<void(RefRecord&, const Value*, const Value*)> kvr_local_set_bit{"local_set_bit", local_bit_not_built};
Upcall<void(int)> kvr_debug_place{"debug_place", no_debugger_place};
Upcall<void()> kvr_debug_attach{"debug_attach", no_debugger_attach};
Upcall<const Value*(const CountedName&, int, const CountedName&, const CountedName&)> kvr_text_line{
    "text_line", no_routine_line};
Upcall<void(ProcessContext*)> rt_job_info_request{"job_info_request", no_job_info_request};
Upcall<int32_t(int32_t, int32_t, std::string_view, std::string&)> rt_debug_serve_command{"debug_serve_command", no_debug_command};
Upcall<void()> rt_debug_clear_breakpoints{"debug_clear_breakpoints", no_breakpoints};

}  // namespace kovra
