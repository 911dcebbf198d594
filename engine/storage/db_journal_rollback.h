// Undoing unfinished transactions from the journal: one transaction walked backwards
// through the shared buffer and then the journal files (TROLLBACK, the exit path, the
// clean-up of a dead process), and every unfinished transaction at instance start.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kovra {

// Who holds mutex_journal when a rollback starts.
enum JournalLockState : int {
  jls_take = 0,  // the rollback takes it and gives it up
  jls_held = 1,  // the caller holds it; the rollback gives that hold up
  jls_none = 2,  // nobody takes it (every other process is frozen)
};

// TROLLBACK and the exit path: when this process has an open transaction, undoes it and
// leaves the process outside any transaction ($TLEVEL 0, no id, job entry cleared).
void db_journal_rollback_current();

// Undoes transaction `tx` of process `pid` (this process or a dead one being cleared):
// its records newest first, then its locks released and a rollback mark with `tx`
// appended. `databases`, when not empty, limits the undo to those database indices.
// A termination request or M error met during the undo is passed on after the clean-up.
void db_journal_rollback_process(int32_t pid, int64_t tx, JournalLockState lock_state,
                                 std::span<const int32_t> databases);

// The rollback start mode: undoes every transaction of the journal files that has
// neither an outermost commit nor a rollback mark. False when it could not finish.
bool db_journal_rollback_all();

// A file that opens for reading and writing, is at least 4096 bytes and carries the
// journal signature.
bool db_journal_check_file(std::string_view path);

}  // namespace kovra
