/*
 * Answers questions about the statistics counters: how many there are, and for one of them its
 * per-second value, name or explanation.
 */
#include "engine/functions/rt_func_view_perf.h"

#include <atomic>

#include "engine/functions/rt_func_view_args.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_view_perf";

// The per-second value the service last published; 0 without statistics.
int32_t per_second(int counter) {
  StatisticsBlock* block = stat_block_open();
  if (block == nullptr) return 0;
  // Adding 0 reads the shared value atomically and leaves it unchanged.
  return std::atomic_ref<int32_t>(block->per_second[counter]).fetch_add(0);
}

}  // namespace

const Value* rt_func_view_perf_area(std::span<const Value* const> args, ExecContext&) {
  const ViewArgs a(args, kModule);
  a.expect(2, 3, __LINE__);
  const int32_t item = a.item();
  // The count of counters takes no index, so it is settled before the third argument is required.
  if (item == 1) {
    a.expect(2, __LINE__);
    return rt_var_push_int(stat_counter_count);
  }
  if (item < 2 || item > 4) a.fail(__LINE__);
  a.expect(3, __LINE__);
  const int32_t index = a.integer(2);
  if (index < 1 || index > stat_counter_count) a.fail(__LINE__);
  // Callers count from 1 and the tables from 0: index 1 is counter 0.
  const int counter = index - 1;
  switch (item) {
    case 2: return rt_var_push_int(per_second(counter));
    case 3: return rt_var_push_cstr(stat_counter_name(counter));
    default: return rt_var_push_cstr(stat_counter_help(counter));
  }
}

}  // namespace kovra
