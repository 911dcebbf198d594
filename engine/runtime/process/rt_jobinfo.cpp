#include "engine/runtime/process/rt_jobinfo.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/rt_reftext.h"
#include "engine/devices/rt_dev.h"
#include "engine/functions/rt_lists.h"
#include "engine/runtime/process/rt_listener_upcalls.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_proc_control.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr int64_t kReplyPollMs = 10;
constexpr int64_t kParkPollMs = 1;
constexpr int kJobInfoItems = 4;
constexpr std::size_t kLongestDeviceName = 1024;  // DeviceNameSize's upper bound
static_assert(kInfoReplyBytes >= kJobInfoItems * sizeof(uint16_t) + sizeof(ProcessContext::namespace_name) +
                                     kMaxNameLength + kLongestDeviceName + kRefTextLimit,
              "a lane holds the four values at their longest");

std::atomic_ref<int32_t> atomic(int32_t& word) { return std::atomic_ref(word); }
std::atomic_ref<uint32_t> generation(ServerBlock& block) { return std::atomic_ref(block.request_generation); }

// Claims the request of generation `open` for its caller; false when another claimed it.
bool claim(ServerBlock& block, uint32_t open) {
  uint32_t expected = open;
  return generation(block).compare_exchange_strong(expected, open + 1);
}

// ---- the requester ----------------------------------------------------------------------

// A request this process opened: given back (claimed) when it is left unanswered.
struct OpenRequest {
  ServerBlock& block;
  uint32_t open;

  OpenRequest(ServerBlock& b, int32_t pid, int32_t word, int32_t sender, std::string_view args)
      : block(b), open(generation(b).load() | 1u) {
    // Under mutex_info the last request is claimed: its generation is even.
    if (open == generation(b).load()) open += 2;
    block.request_word = word;
    block.request_sender = sender;
    if (!args.empty()) std::memcpy(block.request_args, args.data(), std::min(args.size(), sizeof block.request_args));
    atomic(block.reply_count).store(0);
    atomic(block.request_target).store(pid);
    generation(block).store(open);
  }
  ~OpenRequest() { claim(block, open); }
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;

  bool claimed_by_listener() const { return generation(block).load() != open; }
};

// The reply's values as a list.
const Value* reply_list(const uint8_t* reply, int32_t count) {
  const Value* values[kJobInfoItems];
  std::size_t at = 0;
  int n = 0;
  for (; n < count && n < kJobInfoItems; ++n) {
    uint16_t length;
    std::memcpy(&length, reply + at, sizeof length);
    values[n] = rt_var_push_bytes(length, reinterpret_cast<const char*>(reply + at + sizeof length));
    at += sizeof length + length;
  }
  return rt_lists_build(n, values);
}

const Value* empty() { return rt_var_push_bytes(0, nullptr); }

// ---- the listener -----------------------------------------------------------------------

// The job information, from the main thread's state (parked, unless it asks itself): the
// values one after the other, the first always, each later one only when it fits a lane.
struct Answer {
  std::string bytes;
  int32_t count = 0;
  bool full = false;

  void add(std::string_view value) {
    constexpr std::size_t kArea = kInfoReplyBytes;
    if (full) return;
    if (count > 0 && bytes.size() + sizeof(uint16_t) + value.size() > kArea) {
      full = true;
      return;
    }
    value = value.substr(0, kArea - sizeof(uint16_t));
    const uint16_t length = static_cast<uint16_t>(value.size());
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    bytes.append(value);
    ++count;
  }
};

Answer job_info(const ProcessContext& context) {
  Answer answer;
  answer.add({context.namespace_name, context.namespace_length});
  answer.add(rt_counted_name(rt_frame_at(rt_frame_level())->routine));
  {
    const StringStackMark mark;
    answer.add(rt_var_string_view(rt_dev_name(rt_dev_principal())));
  }
  RefTextOut naked;
  rt_naked_frames_text(naked);
  answer.add({naked.bytes, naked.length});
  return answer;
}

// Parks the main thread: true once it acknowledged the freeze within the wait. `before`
// receives the state to put back; a terminate already asked for is never parked over.
bool park(ProcessContext& context, int32_t& before) {
  std::atomic_ref<int32_t> state = atomic(context.process_state);
  before = state.load();
  if (before == ps_terminate) return false;
  // A stale acknowledgement of an earlier freeze must not pass for this one.
  atomic(context.safe_point_word).store(0);
  if (before != ps_frozen) {
    int32_t expected = before;
    if (!state.compare_exchange_strong(expected, ps_frozen)) return false;
    db_wait_wake();
  }
  const int64_t deadline = platform_monotonic_ms() + kJobInfoWaitMs;
  while (atomic(context.safe_point_word).load() != ps_frozen) {
    if (platform_monotonic_ms() >= deadline || state.load() != ps_frozen) return false;
    platform_sleep_ms(kParkPollMs);
  }
  return true;
}

// The state from before the request back, unless something else replaced the freeze.
void unpark(ProcessContext& context, int32_t restore) {
  int32_t expected = ps_frozen;
  atomic(context.process_state).compare_exchange_strong(expected, restore);
}

// ---- the lanes of job information ------------------------------------------------------
//
// A lane is taken by compare-exchange of its asker word (0: free; kLaneLeft: its asker
// left an answer unread). Its generation steps idle -> open (the asker) -> claimed (the
// target's listener, by compare-exchange, before it writes) -> idle (the asker, once it
// has read or withdrawn). An asker withdraws an unclaimed request by compare-exchange
// too, so a listener that comes late writes nothing; a listener that claimed writes its
// answer at once and stores the count last.

constexpr int32_t kLaneLeft = -1;  // no pid is negative

enum LaneStep : uint32_t { lane_idle = 0, lane_open = 1, lane_claimed = 2 };
constexpr uint32_t kStepBits = 3;

uint32_t step(uint32_t g) { return g & kStepBits; }
uint32_t next_idle(uint32_t g) { return (g | kStepBits) + 1; }

std::atomic_ref<uint32_t> lane_generation(InfoLane& lane) { return std::atomic_ref(lane.generation); }

// Makes an open request of generation `open` idle again; false when a listener claimed it.
bool withdraw(InfoLane& lane, uint32_t open) {
  uint32_t expected = open;
  return lane_generation(lane).compare_exchange_strong(expected, next_idle(open));
}

// No listener can write into the lane any more: its request was never opened, is
// withdrawn now, or was answered whole (or its target has ended).
bool quiet(InfoLane& lane) {
  const uint32_t g = lane_generation(lane).load();
  if (step(g) == lane_idle) return true;
  if (step(g) == lane_open && withdraw(lane, g)) return true;
  if (step(g) == lane_open) return quiet(lane);
  if (atomic(lane.reply_count).load() == 0 && rt_proc_alive(atomic(lane.target).load())) return false;
  lane_generation(lane).store(next_idle(g));
  return true;
}

// Takes a free lane, or one whose asker has ended or left it, once it is quiet.
bool take(InfoLane& lane, int32_t self) {
  int32_t asker = atomic(lane.asker).load();
  if (asker != 0 && asker != kLaneLeft && rt_proc_alive(asker)) return false;
  if (!atomic(lane.asker).compare_exchange_strong(asker, self)) return false;
  if (asker == 0 || quiet(lane)) return true;
  atomic(lane.asker).store(kLaneLeft);
  return false;
}

// A lane this process holds: its request opened, and given back however the wait ends.
class HeldLane {
 public:
  HeldLane(ServerBlock& block, int32_t pid) {
    const int32_t self = platform_process_id();
    for (;;) {
      for (InfoLane& candidate : block.info_lanes) {
        if (!take(candidate, self)) continue;
        lane_ = &candidate;
        atomic(lane_->target).store(pid);
        atomic(lane_->reply_count).store(0);
        open_ = lane_generation(*lane_).load() + 1;
        lane_generation(*lane_).store(open_);
        return;
      }
      db_wait_checks();
      platform_sleep_ms(kReplyPollMs);
    }
  }
  ~HeldLane() {
    if (withdraw(*lane_, open_) || quiet(*lane_))
      atomic(lane_->asker).store(0);
    else
      atomic(lane_->asker).store(kLaneLeft);  // the next taker frees it once it is answered
  }
  HeldLane(const HeldLane&) = delete;
  HeldLane& operator=(const HeldLane&) = delete;

  InfoLane& lane() const { return *lane_; }
  bool claimed() const { return lane_generation(*lane_).load() != open_; }
  bool withdrawn() { return withdraw(*lane_, open_); }

 private:
  InfoLane* lane_ = nullptr;
  uint32_t open_ = 0;
};

// The lanes open to this process: each generation as it was read.
struct OpenLane {
  InfoLane* lane;
  uint32_t open;
};

std::vector<OpenLane> lanes_open_here(ServerBlock& block) {
  std::vector<OpenLane> open;
  const int32_t self = platform_process_id();
  for (InfoLane& lane : block.info_lanes) {
    const uint32_t g = lane_generation(lane).load();
    if (step(g) != lane_open || atomic(lane.target).load() != self) continue;
    // The target read belongs to this generation only when the generation stood still.
    if (lane_generation(lane).load() == g) open.push_back({&lane, g});
  }
  return open;
}

// Answers the open lanes with the parked main thread's information; true when one was
// claimed here.
bool answer_lanes(const std::vector<OpenLane>& open, const ProcessContext& context) {
  const Answer answer = job_info(context);
  bool claimed = false;
  for (const OpenLane& o : open) {
    uint32_t expected = o.open;
    if (!lane_generation(*o.lane).compare_exchange_strong(expected, o.open + 1)) continue;
    std::memcpy(o.lane->reply, answer.bytes.data(), answer.bytes.size());
    atomic(o.lane->reply_count).store(answer.count);
    claimed = true;
  }
  return claimed;
}

// The request of lanes and mailbox served with the main thread parked (unless `at_once`):
// `serve` gets the state in effect before and gives the one to put back.
template <class Serve>
bool parked(ProcessContext& context, bool at_once, Serve serve) {
  std::atomic_ref<int32_t> state = atomic(context.process_state);
  int32_t before = state.load();
  if (!at_once && !park(context, before)) {
    unpark(context, before);
    return false;
  }
  bool claimed = false;
  const int32_t restore = serve(before, claimed);
  if (at_once)
    state.compare_exchange_strong(before, restore);
  else
    unpark(context, restore);
  return claimed;
}

// The mailbox's request, when it is open and addressed here.
bool serve_mailbox(ServerBlock& block, ProcessContext& context) {
  const uint32_t open = generation(block).load();
  if (open % 2 == 0 || atomic(block.request_target).load() != platform_process_id()) return false;
  const int32_t word = block.request_word;
  return parked(context, word == rq_debug_at_once, [&](int32_t before, bool& claimed) {
    if (word == rq_no_action_1 || word == rq_no_action_2) {
      claimed = claim(block, open);
      return before;
    }
    std::string request(sizeof block.request_sender + sizeof block.request_args, '\0');
    std::memcpy(request.data(), &block.request_sender, sizeof block.request_sender);
    std::memcpy(request.data() + sizeof block.request_sender, block.request_args, sizeof block.request_args);
    std::string reply;
    int32_t restore = before;
    // Arguments copied while the request is still the open one are its own.
    if (generation(block).load() == open) restore = rt_debug_serve_command(word, before, request, reply);
    claimed = !reply.empty() && reply.size() <= sizeof block.reply_area && claim(block, open);
    if (claimed) {
      std::memcpy(block.reply_area, reply.data(), reply.size());
      atomic(block.reply_count).store(1);
    }
    return restore;
  });
}

}  // namespace

bool rt_request_exchange(int32_t pid, int32_t word, int32_t sender, std::string_view args,
                         const std::function<void(const ServerBlock&, int32_t count)>& read) {
  ServerBlock* block = shm_server_block_held();
  if (block == nullptr || !rt_job_exists(pid) || args.size() > sizeof block->request_args) return false;
  const MutexGuard hold(mutex_info);
  const OpenRequest request(*block, pid, word, sender, args);
  if (!rt_proc_signal(pid, ctl_request)) return false;
  const int64_t deadline = platform_monotonic_ms() + kRequestClaimWaitMs;
  for (;;) {
    const int32_t count = atomic(block->reply_count).load();
    if (count != 0) {
      read(*block, count);
      return true;
    }
    if (!rt_proc_alive(pid)) return false;
    // Once the listener claimed the request it writes the answer at once.
    if (!request.claimed_by_listener() && platform_monotonic_ms() >= deadline && claim(*block, request.open))
      return false;
    db_wait_checks();
    platform_sleep_ms(kReplyPollMs);
  }
}

const Value* rt_jobinfo_request(int32_t pid) {
  if (pid == platform_process_id()) {
    const Answer answer = job_info(rt_name_utils_context());
    return reply_list(reinterpret_cast<const uint8_t*>(answer.bytes.data()), answer.count);
  }
  ServerBlock* block = shm_server_block_held();
  if (block == nullptr || !rt_job_exists(pid)) return empty();
  HeldLane held(*block, pid);
  if (!rt_proc_signal(pid, ctl_request)) return empty();
  const int64_t deadline = platform_monotonic_ms() + kRequestClaimWaitMs;
  for (;;) {
    const int32_t count = atomic(held.lane().reply_count).load();
    if (count != 0) return reply_list(held.lane().reply, count);
    if (!rt_proc_alive(pid)) return empty();
    // Once the listener claimed the request it writes the answer at once.
    if (!held.claimed() && platform_monotonic_ms() >= deadline && held.withdrawn()) return empty();
    db_wait_checks();
    platform_sleep_ms(kReplyPollMs);
  }
}

bool rt_jobinfo_serve(ProcessContext* context) {
  ServerBlock* block = shm_server_block_held();
  if (block == nullptr || context == nullptr) return false;
  const bool mailbox = serve_mailbox(*block, *context);
  const std::vector<OpenLane> open = lanes_open_here(*block);
  if (open.empty()) return mailbox;
  const bool lanes = parked(*context, false, [&](int32_t before, bool& claimed) {
    claimed = answer_lanes(open, *context);
    return before;
  });
  return mailbox || lanes;
}

}  // namespace kovra
