// The steps of the clean-up of a dead process and the exit path that are not built yet
// (the inter-job debugger). Each slot starts with an honest minimal behaviour that logs
// what it leaves undone and says whether the step is complete; a part that builds a step
// installs it, and `kovra_unbuilt_maintenance_steps` names the slots still at their
// minimal behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

struct MaintenanceSteps {
  // -clear and the exit path: detaches the inter-job debugger from `pid`. Minimal:
  // complete while no debugger is attached to it; else logs and fails.
  bool (*debug_detach)(int32_t pid);
};

MaintenanceSteps& kovra_maintenance_steps();
std::vector<std::string> kovra_unbuilt_maintenance_steps();

}  // namespace kovra
