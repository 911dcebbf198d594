// The listener thread's calls into what serves its requests, filled by the runtime's
// install (`rt_install_upcalls`): the job information (`rt_jobinfo_serve`) and the
// inter-job debugger's commands and breakpoints (`rt_debug`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/kvr_upcall.h"

namespace kovra {

struct ProcessContext;

// Serves a request control event on the listener thread: the job information or the
// debugger command in the ServerBlock's mailbox, while the main thread is parked on the
// context's state words. Until installed nothing is served and a requester gives up
// after its wait.
extern Upcall<void(ProcessContext*)> rt_job_info_request;
// A debugger command (a request word other than 0, 1 and 2) served by the listener;
// `state` is the process state in effect before the request, the result the one to put
// back. `request` holds the sender's pid and the arguments; the answer goes to `reply`
// (its status word, then the result), which stays empty for a word that is no command.
// Until installed nothing is served and `state` comes back.
extern Upcall<int32_t(int32_t word, int32_t state, std::string_view request, std::string& reply)>
    rt_debug_serve_command;
// The debugger's control event: its breakpoints cleared. Until installed there are none.
extern Upcall<void()> rt_debug_clear_breakpoints;

}  // namespace kovra
