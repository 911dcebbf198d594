// The clean-up runs of dead engine processes: `kovra -clear <pid>`, which frees what the
// process held in the shared state. At most one run per process at a time, whether the
// event-socket listener or the stop asks for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

// The instance's run folder, where the liveness locks are; empty when it cannot be used.
const std::string& svc_run_folder();

// Runs the clean-up here, for at most `bound_ms`; a run that fails is logged. False when
// it failed, or when one for that process was running already.
bool svc_guard_clear(int32_t pid, int64_t bound_ms);
// Starts the clean-up on a thread of its own, bounded; nothing when one runs already.
void svc_guard_clear_async(int32_t pid);
// Waits at most `bound_ms` until no clean-up runs; true when none does.
bool svc_guard_wait_idle(int64_t bound_ms);
// Joins every thread svc_guard_clear_async started (each run is bounded).
void svc_guard_join();
// The clean-up processes running now: processes of the instance that the stop does not end.
std::vector<int32_t> svc_guard_runs();

}  // namespace kovra
