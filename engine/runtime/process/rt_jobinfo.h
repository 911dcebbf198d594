// ^$JOB information through the instance's request mailbox (ServerBlock, under
// mutex_info): the requester asks one process and waits a bounded time; that process's
// listener answers while its main thread is parked at a safe point.
#pragma once

#include <cstdint>

namespace kovra {

struct ProcessContext;
struct Value;

// How long a requester waits for an answer, and a listener for its main thread to park.
inline constexpr int64_t kJobInfoWaitMs = 5000;

// The request words.
enum RequestWord : int32_t {
  rq_job_info = 0,
  rq_no_action_1 = 1,
  rq_no_action_2 = 2,
  rq_debug_at_once = 1000,  // a debugger command served without parking
};

// The information of job `pid`, pushed: a list of its current namespace, the routine of
// its current frame, its principal device and its naked reference (fewer elements when
// the reply area is full). The empty string when pid has no job table entry, no control
// socket, has ended, or gave no answer within kJobInfoWaitMs. Runs the safe point and
// Ctrl-C checks while it waits; mutex_info is released and an unanswered request
// claimed back on every way out.
const Value* rt_jobinfo_request(int32_t pid);

// The listener's side of a request control event. The open request addressed to this
// process is served: word 0 answered with the job information, 1 and 2 with nothing,
// others handed to the debugger. Except for rq_debug_at_once the main thread is parked
// first (waiting at most kJobInfoWaitMs for it to acknowledge) and the process state in
// effect before the request is put back afterwards by compare-exchange, so a freeze or a
// terminate that is or comes meanwhile stays. The request is claimed by compare-exchange
// before anything is written. True when this call claimed it.
bool rt_jobinfo_serve(ProcessContext* context);

}  // namespace kovra
