// The steps of the clean-up of a dead process and the exit path that belong to the
// runtime's parts (the inter-job debugger). Each slot holds the part's step and says
// whether the step is complete.
#pragma once

#include <cstdint>

namespace kovra {

struct MaintenanceSteps {
  // -clear and the exit path: the inter-job debugger of `pid` detached from its target
  // and its registration for the next job ended (rt_debug_detach).
  bool (*debug_detach)(int32_t pid);
};

MaintenanceSteps& kovra_maintenance_steps();

}  // namespace kovra
