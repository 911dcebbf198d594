#include "engine/program/kovra_main_steps.h"

#include "engine/storage/shared/db_job.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_util_time.h"

namespace kovra {

namespace {

bool debug_detach_unbuilt(int32_t pid) {
  const int32_t debugger = rt_job_get_debug(pid);
  if (debugger == 0) return true;
  log_write_line("Debugger %d not detached from process %d: the debugger is not built yet.", debugger, pid);
  return false;
}

constexpr MaintenanceSteps kMinimal{debug_detach_unbuilt};

}  // namespace

MaintenanceSteps& kovra_maintenance_steps() {
  static MaintenanceSteps steps = kMinimal;
  return steps;
}

std::vector<std::string> kovra_unbuilt_maintenance_steps() {
  const MaintenanceSteps& s = kovra_maintenance_steps();
  std::vector<std::string> names;
  if (s.debug_detach == kMinimal.debug_detach) names.emplace_back("debug_detach");
  return names;
}

}  // namespace kovra
