// ^$JOB information and the debugger's commands, asked of another process of the
// instance: that process's listener answers while its main thread is parked at a safe
// point. Job information goes through the ServerBlock's lanes, one request in flight
// per lane, taken and handed on by compare-exchange; no mutex is held while an asker
// waits, so askers of different processes, or of one that is slow or stopped, wait side
// by side. The debugger's commands go through the request mailbox under mutex_info.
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

// The mailbox's request words.
enum RequestWord : int32_t {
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
// the reply area is full). This process answers for itself at once. Another is asked in
// a lane: a free one is taken (waiting, with safe point and Ctrl-C checks, while all are
// taken), the request opened and pid's request event sent; the asker waits as
// rt_request_exchange does, holding no mutex, and its own safe point answers others
// meanwhile. The empty string when pid gives no answer (as rt_request_exchange). A lane
// left by an asker that has ended, or left with its answer unread, is taken over once no
// listener can still write into it.
const Value* rt_jobinfo_request(int32_t pid);

// The listener's side of a request control event. Every open lane addressed to this
// process is answered with the job information, and the mailbox's request, when it is
// addressed here: 1 and 2 with nothing, others handed to the debugger (its arguments
// copied first, its reply written after the claim, reply count 1; no reply, no claim).
// Except for rq_debug_at_once the main thread is parked first (waiting at most
// kJobInfoWaitMs for it to acknowledge) and the process state in effect before the
// request is put back afterwards by compare-exchange, so a freeze or a terminate that is
// or comes meanwhile stays. A request is claimed by compare-exchange of its generation
// before anything is written, so an answer reaches only the asker that is waiting for
// it. True when this call claimed a request.
bool rt_jobinfo_serve(ProcessContext* context);

}  // namespace kovra
