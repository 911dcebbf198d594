#include "engine/runtime/process/rt_jobinfo.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/core/rt_reftext.h"
#include "engine/devices/rt_dev.h"
#include "engine/functions/rt_lists.h"
#include "engine/runtime/interp/kvr_unbuilt.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/storage/shared/db_job.h"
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

// The reply area's values as a list.
const Value* reply_list(const ServerBlock& block, int32_t count) {
  const Value* values[kJobInfoItems];
  std::size_t at = 0;
  int n = 0;
  for (; n < count && n < kJobInfoItems; ++n) {
    uint16_t length;
    std::memcpy(&length, block.reply_area + at, sizeof length);
    values[n] = rt_var_push_bytes(length, reinterpret_cast<const char*>(block.reply_area + at + sizeof length));
    at += sizeof length + length;
  }
  return rt_lists_build(n, values);
}

const Value* empty() { return rt_var_push_bytes(0, nullptr); }

// ---- the listener -----------------------------------------------------------------------

// The answer of word 0, from the parked main thread's state: the values one after the
// other, the first always, each later one only when it fits.
struct Answer {
  std::string bytes;
  int32_t count = 0;
  bool full = false;

  void add(std::string_view value) {
    constexpr std::size_t kArea = sizeof(ServerBlock::reply_area);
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
  const Value* list = nullptr;
  const bool answered = rt_request_exchange(pid, rq_job_info, 0, {}, [&](const ServerBlock& block, int32_t count) {
    list = reply_list(block, count);
  });
  return answered ? list : empty();
}

bool rt_jobinfo_serve(ProcessContext* context) {
  ServerBlock* block = shm_server_block_held();
  if (block == nullptr || context == nullptr) return false;
  const uint32_t open = generation(*block).load();
  if (open % 2 == 0 || atomic(block->request_target).load() != platform_process_id()) return false;
  const int32_t word = block->request_word;
  std::atomic_ref<int32_t> state = atomic(context->process_state);
  int32_t before = state.load();
  const bool at_once = word == rq_debug_at_once;
  if (!at_once && !park(*context, before)) {
    unpark(*context, before);
    return false;
  }
  int32_t restore = before;
  bool claimed;
  if (word == rq_job_info) {
    const Answer answer = job_info(*context);
    claimed = claim(*block, open);
    if (claimed) {
      std::memcpy(block->reply_area, answer.bytes.data(), answer.bytes.size());
      atomic(block->reply_count).store(answer.count);
    }
  } else if (word == rq_no_action_1 || word == rq_no_action_2) {
    claimed = claim(*block, open);
  } else {
    std::string request(sizeof block->request_sender + sizeof block->request_args, '\0');
    std::memcpy(request.data(), &block->request_sender, sizeof block->request_sender);
    std::memcpy(request.data() + sizeof block->request_sender, block->request_args, sizeof block->request_args);
    std::string reply;
    // Arguments copied while the request is still the open one are its own.
    if (generation(*block).load() == open) restore = rt_debug_serve_command(word, before, request, reply);
    claimed = !reply.empty() && reply.size() <= sizeof block->reply_area && claim(*block, open);
    if (claimed) {
      std::memcpy(block->reply_area, reply.data(), reply.size());
      atomic(block->reply_count).store(1);
    }
  }
  if (at_once)
    state.compare_exchange_strong(before, restore);
  else
    unpark(*context, restore);
  return claimed;
}

}  // namespace kovra
