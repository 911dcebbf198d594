/*
 * Hands out one shared, changeable table of steps, filled on the first call.
 */
#include "engine/program/kovra_main_steps.h"

#include "engine/runtime/debug/rt_debug.h"

namespace kovra {

MaintenanceSteps& kovra_maintenance_steps() {
  static MaintenanceSteps steps{rt_debug_detach};
  return steps;
}

}  // namespace kovra
