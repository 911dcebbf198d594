#include "engine/storage/shared/db_terminate.h"

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

void rt_raise_terminate() {
  interrupt_flag().store(false);
  throw kvr_terminate;
}

}  // namespace kovra
