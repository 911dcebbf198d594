#include "service/svc_statistics.h"

#include <atomic>

#include "engine/storage/shared/db_stat.h"
#include "platform/clock.h"
#include "service/svc_state.h"

namespace kovra {

namespace {

constexpr int64_t kTickMs = 1000;

StoppableThread& statistics() {
  static StoppableThread s;
  return s;
}

// Takes each accumulator and zeroes it in one step, so that no count added in between
// is lost.
void tick(StatisticsBlock& block) {
  for (int k = 0; k < stat_counter_count; ++k) {
    const int32_t taken = std::atomic_ref<int32_t>(block.accumulators[k]).exchange(0);
    std::atomic_ref<int32_t>(block.per_second[k]).exchange(taken);
  }
}

void clear_rates(StatisticsBlock& block) {
  for (int k = 0; k < stat_counter_count; ++k) std::atomic_ref<int32_t>(block.per_second[k]).exchange(0);
}

// True when the stop came before `deadline`: the thread's own ends the wait at once,
// the service's is seen at the deadline, before the tick.
bool stopped_before(const StopSignal& own, int64_t deadline) {
  const int64_t left = deadline - platform_monotonic_ms();
  return (left > 0 && own.wait_for(left)) || svc_stop_signal().raised();
}

void statistics_thread(StatisticsBlock& block, const StopSignal& own) {
  int64_t deadline = platform_monotonic_ms() + kTickMs;
  while (!stopped_before(own, deadline)) {
    tick(block);
    deadline += kTickMs;
    // After a long stall (a suspended machine) count from now rather than catching up.
    const int64_t now = platform_monotonic_ms();
    if (deadline <= now) deadline = now + kTickMs;
  }
  clear_rates(block);
}

}  // namespace

void svc_statistics_start() {
  StoppableThread& s = statistics();
  if (s.running()) return;
  StatisticsBlock* block = nullptr;
  try {
    block = stat_block_open();
  } catch (const std::exception&) {
    // Reported by the instance start, which made the block; no block, nothing to count.
  }
  if (!block) return;
  s.start([block](const StopSignal& own) { statistics_thread(*block, own); });
}

void svc_statistics_stop() { statistics().stop(); }

}  // namespace kovra
