// The performance-counter library's hold of an instance's StatisticsBlock: attached
// read-only by name, never created; let go and attached anew when the name has come to
// name another object (a service that started again) or none.
#pragma once

#include <cstdint>
#include <string>

#include "engine/storage/shared/db_stat.h"
#include "platform/shared_memory.h"

namespace kovra {

struct PcStatistics {
  ShmRegion region;              // the attached block, or nothing
  const StatisticsBlock* block = nullptr;
};

// The object name of an instance's block ("/KVRst-<instance>").
std::string pc_statistics_name(const std::string& instance);

// The 14 per-second values of the instance, each read on its own (relaxed atomic loads);
// zeros while no block of this version exists under the name. Attaches when nothing is
// held, and first lets go of a held block that the name no longer names.
void pc_statistics_read(PcStatistics& statistics, const std::string& instance,
                        int32_t (&values)[stat_counter_count]);

void pc_statistics_detach(PcStatistics& statistics);

}  // namespace kovra
