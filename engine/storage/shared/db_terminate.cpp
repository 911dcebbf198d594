/*
 * Ends M work by exception, or by immediate exit while the nesting count is not zero.
 */
#include "engine/storage/shared/db_terminate.h"

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr int kExitInsideLibrary = 255;  // -1 as the process's exit status

int32_t g_api_nesting = 0;

}  // namespace

// Returned by reference, so callers change the count themselves.
int32_t& rt_zdll_api_nesting() { return g_api_nesting; }

void rt_raise_terminate() {
  interrupt_flag().store(false);
  if (g_api_nesting != 0) platform_exit_at_once(kExitInsideLibrary);
  throw Termination();
}

}  // namespace kovra
