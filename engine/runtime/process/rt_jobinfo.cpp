#include "engine/runtime/process/rt_jobinfo.h"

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

  OpenRequest(ServerBlock& b, int32_t pid, int32_t word) : block(b), open(generation(b).load() | 1u) {
    // Under mutex_info the last request is claimed: its generation is even.
    if (open == generation(b).load()) open += 2;
    block.request_word = word;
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

const Value* rt_jobinfo_request(int32_t pid) {
  ServerBlock* block = shm_server_block_held();
  if (block == nullptr || !rt_job_exists(pid)) return empty();
  const MutexGuard hold(mutex_info);
  const OpenRequest request(*block, pid, rq_job_info);
  if (!rt_proc_signal(pid, ctl_request)) return empty();
  const int64_t deadline = platform_monotonic_ms() + kJobInfoWaitMs;
  for (;;) {
    const int32_t count = atomic(block->reply_count).load();
    if (count != 0) return reply_list(*block, count);
    if (!rt_proc_alive(pid)) return empty();
    // Once the listener claimed the request it writes the answer at once.
    if (!request.claimed_by_listener() && platform_monotonic_ms() >= deadline && claim(*block, request.open))
      return empty();
    db_wait_checks();
    platform_sleep_ms(kReplyPollMs);
  }
}

bool rt_jobinfo_serve(ProcessContext* context) {
  ServerBlock* block = shm_server_block_held();
  if (block == nullptr || context == nullptr) return false;
  const uint32_t open = generation(*block).load();
  if (open % 2 == 0 || atomic(block->request_target).load() != platform_process_id()) return false;
  const int32_t word = block->request_word;
  std::atomic_ref<int32_t> state = atomic(context->process_state);
  if (word == rq_debug_at_once) {
    int32_t before = state.load();
    const int32_t after = rt_debug_serve_command(word, before);
    state.compare_exchange_strong(before, after);
    return claim(*block, open);
  }
  int32_t before = ps_running;
  if (!park(*context, before)) {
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
  } else {
    if (word != rq_no_action_1 && word != rq_no_action_2) restore = rt_debug_serve_command(word, before);
    claimed = claim(*block, open);
  }
  unpark(*context, restore);
  return claimed;
}

}  // namespace kovra
