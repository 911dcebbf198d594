// The steps of the clean-up of a dead process and the exit path that belong to the
// runtime's parts (the inter-job debugger). Each slot holds the part's step and says
// whether the step is complete; `kovra_unbuilt_maintenance_steps` names the steps still
// without their part (none today).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

struct MaintenanceSteps {
  // -clear and the exit path: the inter-job debugger of `pid` detached from its target
  // and its registration for the next job ended (rt_debug_detach).
  bool (*debug_detach)(int32_t pid);
};

MaintenanceSteps& kovra_maintenance_steps();
std::vector<std::string> kovra_unbuilt_maintenance_steps();

}  // namespace kovra
