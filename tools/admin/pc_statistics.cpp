/*
 * Reads an instance's counters from the shared memory its service publishes. pc_statistics_read
 * builds the object name, drops a stale block, attaches if none is held and copies the values; the
 * attached block stays in PcStatistics between calls until pc_statistics_detach.
 */
#include "tools/admin/pc_statistics.h"

#include <cstdio>
#include <cstring>

#include "engine/storage/shared/db_shm.h"

namespace kovra {

namespace {

bool attach(PcStatistics& statistics, const std::string& name) {
  if (!platform_shm_open(name.c_str(), sizeof(StatisticsBlock), ShmOpen::attach_read_only, statistics.region) ||
      statistics.region.view == nullptr) {
    platform_shm_close(statistics.region);
    return false;
  }
  const auto* block = static_cast<const StatisticsBlock*>(statistics.region.view);
  // `block` is set only after the version tag matches, so a non-null block always has the layout
  // that this code was built with.
  if (std::memcmp(block->version, kVersionTag, sizeof kVersionTag) != 0) {
    platform_shm_close(statistics.region);
    return false;
  }
  statistics.block = block;
  return true;
}

}  // namespace

std::string pc_statistics_name(const std::string& instance) {
  char name[kObjectNameLimit];
  std::snprintf(name, sizeof name, kShmStatistics, kObjectPrefix, instance.c_str());
  return name;
}

void pc_statistics_read(PcStatistics& statistics, const std::string& instance,
                        int32_t (&values)[stat_counter_count]) {
  // `values` is a reference to an array, so sizeof covers all its elements; the early returns
  // below rely on this zeroing.
  std::memset(values, 0, sizeof values);
  if (instance.empty()) return;
  const std::string name = pc_statistics_name(instance);
  if (statistics.block && !platform_shm_names_region(name.c_str(), statistics.region))
    pc_statistics_detach(statistics);
  // A failed attach leaves `block` null, so the next read tries again.
  if (!statistics.block && !attach(statistics, name)) return;
  for (int i = 0; i < stat_counter_count; ++i)
    values[i] = __atomic_load_n(&statistics.block->per_second[i], __ATOMIC_RELAXED);
}

void pc_statistics_detach(PcStatistics& statistics) {
  platform_shm_close(statistics.region);
  statistics.block = nullptr;
}

}  // namespace kovra
