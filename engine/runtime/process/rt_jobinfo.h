// ^$JOB information through the instance's request mailbox (ServerBlock, under
// mutex_info): the requester asks one process and waits a bounded time; that process's
// listener answers while its main thread is parked at a safe point.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kovra {

struct ProcessContext;
struct ServerBlock;
struct Value;

// How long a listener waits for its main thread to park.
inline constexpr int64_t kJobInfoWaitMs = 5000;
// How long a requester waits for its request to be claimed; a claimed one is waited for
// until it is answered or the addressee has ended.
inline constexpr int64_t kRequestClaimWaitMs = 10000;

// The request words.
enum RequestWord : int32_t {
  rq_job_info = 0,
  rq_no_action_1 = 1,
  rq_no_action_2 = 2,
  rq_debug_at_once = 1000,  // a debugger command served without parking
};

// The exchange of one request with process `pid` through the mailbox: under mutex_info
// the request (its word, the sender's pid and the argument bytes) is opened, addressed
// to pid, and its request event sent; the requester waits (safe point and Ctrl-C checks
// every 10 ms) for the answer. `read` sees the answered block and its reply count
// while mutex_info is still held. False without an answer: pid has no job table entry
// or listening socket, has ended, the arguments do not fit, or nobody claimed the
// request within kRequestClaimWaitMs (it is then claimed back, so that a late listener
// writes nothing). mutex_info is released on every way out, also when a check raises.
bool rt_request_exchange(int32_t pid, int32_t word, int32_t sender, std::string_view args,
                         const std::function<void(const ServerBlock&, int32_t count)>& read);

// The information of job `pid`, pushed: a list of its current namespace, the routine of
// its current frame, its principal device and its naked reference (fewer elements when
// the reply area is full). The empty string when the exchange gets no answer.
const Value* rt_jobinfo_request(int32_t pid);

// The listener's side of a request control event. The open request addressed to this
// process is served: word 0 answered with the job information, 1 and 2 with nothing,
// others handed to the debugger (its arguments copied first, its reply written after the
// claim, reply count 1; no reply, no claim). Except for rq_debug_at_once the main thread is parked
// first (waiting at most kJobInfoWaitMs for it to acknowledge) and the process state in
// effect before the request is put back afterwards by compare-exchange, so a freeze or a
// terminate that is or comes meanwhile stays. The request is claimed by compare-exchange
// before anything is written. True when this call claimed it.
bool rt_jobinfo_serve(ProcessContext* context);

}  // namespace kovra
