// The maintenance runs of the engine program: the clean-up after a dead process
// (-clear), the data-file work at instance start (-init) and the rollback run
// (-rollback). Each returns true when it did all of its work; what it did or refused
// is in the log.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

// Refuses a process that is alive (its liveness lock in `run_folder` is held) or a
// pid that is not positive. For a dead one: frees its mutex slots and buffer pins,
// resumes the others and clears the start block when it held it, rolls back its
// transaction, releases its locks, removes its JobEntry, its control socket and its
// liveness file.
bool kovra_clear_process(const std::string& run_folder, int32_t pid);

// Recreates the first data file of every AutoCreate database (logging missing files
// of mounted ones) and asks the journal daemon for a new journal file. Each database
// made anew that held globals is logged and told on standard output, a line each.
bool kovra_init_run();

// Rolls back the unfinished transactions of the journal and writes the marker.
bool kovra_rollback_run();

}  // namespace kovra
