// The one way out of every engine process: the M state wound down, the shared state
// given back, every shared object closed, the exit code reported to the service.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

// Exit codes of the engine program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNotUp = 1;
// A maintenance run refused or incomplete, a refused input line, a failed exit path.
inline constexpr int kExitFailed = 2;

struct ExitRun {
  int32_t pid = 0;
  std::string run_folder;      // of the liveness file; empty when none is held
  bool own_job_entry = false;  // the process holds a JobEntry to give back
  bool guarded = false;        // the service watches the process and cleans up after it
  bool listener = false;       // the control-event listener runs
  bool devices = false;        // the device table exists
  bool principal = false;      // a principal device was opened
  bool failed = false;         // the start-up failed: shared state may be half made
  // The program's step that detaches the inter-job debugger from the process; true when
  // complete. Needed when the process holds the ServerBlock.
  bool (*debug_detach)(int32_t pid) = nullptr;
};

// Runs the exit path and returns the exit code: kExitOk, or kExitFailed when the
// start-up or a step failed. After a failed step the process-local steps (devices, local memory,
// mappings) still run, but a guarded process leaves its JobEntry, locks, transaction
// and mutex slots to the clean-up of a dead process; an unguarded one, which nobody
// would clean up after, tries every step. The last step reports the code to the service.
int kvr_exit_path(const ExitRun& run);

}  // namespace kovra
