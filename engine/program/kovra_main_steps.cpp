#include "engine/program/kovra_main_steps.h"

#include "engine/runtime/debug/rt_debug.h"

namespace kovra {

MaintenanceSteps& kovra_maintenance_steps() {
  static MaintenanceSteps steps{rt_debug_detach};
  return steps;
}

std::vector<std::string> kovra_unbuilt_maintenance_steps() {
  const MaintenanceSteps& s = kovra_maintenance_steps();
  std::vector<std::string> names;
  if (s.debug_detach == nullptr) names.emplace_back("debug_detach");
  return names;
}

}  // namespace kovra
