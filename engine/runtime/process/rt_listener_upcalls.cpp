/*
 * Defines the listener thread's three upcalls, each starting on a default that does nothing until
 * the runtime installs its handler.
 */
#include "engine/runtime/process/rt_listener_upcalls.h"

namespace kovra {

namespace {

void no_job_info_request(ProcessContext*) {}

// The reply stays empty, so serve_mailbox never claims the request, and the state returned
// unchanged is the one it puts back.
int32_t no_debug_command(int32_t, int32_t state, std::string_view, std::string&) { return state; }

void no_breakpoints() {}

}  // namespace

Upcall<void(ProcessContext*)> rt_job_info_request{"job_info_request", no_job_info_request};
Upcall<int32_t(int32_t, int32_t, std::string_view, std::string&)> rt_debug_serve_command{"debug_serve_command",
                                                                                         no_debug_command};
Upcall<void()> rt_debug_clear_breakpoints{"debug_clear_breakpoints", no_breakpoints};

}  // namespace kovra
