// Undoing unfinished transactions from the journal: one transaction walked backwards
// through the shared buffer and then the journal files (TROLLBACK, the exit path, the
// clean-up of a dead process), and every unfinished transaction at instance start.
#pragma once

#include <cstdint>
#include <span>
#include <string>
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
// its records newest first, then a rollback mark with `pid` and `tx` appended and its
// locks released; the process (when it is this one) and its job entry are left outside
// any transaction. No write flush is awaited: a start after a crash applies the journal
// forwards and undoes the transaction again at its mark. `databases`,
// when not empty, limits the undo to those database indices. The undo obeys no
// request and no Ctrl-C; a termination request or M error met during it is passed on
// after the clean-up.
void db_journal_rollback_process(int32_t pid, int64_t tx, JournalLockState lock_state,
                                 std::span<const int32_t> databases);

// The undo of transaction `tx` from the journal file at `path`, walking backwards from
// byte `end` (a record's start) through the previous files down to the transaction's
// start, limited to `databases` when not empty. Appends nothing and touches no lock,
// job entry or transaction state (a replayed rollback mark). False when a file could
// not be read or framed before the start, or a record could not be undone; an M error
// of the undo is passed on.
bool db_journal_undo_before(const std::string& path, uint64_t end, int64_t tx, std::span<const int32_t> databases);

// -clear's step for a dead process: db_journal_rollback_process with its id, every
// failure logged. False when the walk could not reach the transaction's start or a
// record could not be undone.
bool db_journal_rollback_dead(int32_t pid, int64_t tx);

// Undoes one record of L = `length` bytes (kinds 4, 7 and 10 to 13; every other kind,
// $INCREMENT's included, stays) through the global SET and KILL with the process's
// journal switch off. False when it is skipped: another kind, a malformed record, a
// database that is not known or not mounted, or one not in `databases` (when given).
bool db_journal_apply_record(const unsigned char* record, uint32_t length, std::span<const int32_t> databases);

// Applies one record forwards (the journal replay of a restore): kinds 4, 5, 11 and 12
// SET the node to the new value, 7 and 10 remove its value and keep its descendants, 13
// sets the bit of a plain bit string; with the process's journal switch off. Every other
// kind, and a record of a database that is not known, not mounted or not in `databases`
// (when given), is skipped: true. False for a malformed record; an M error of the
// change passes.
bool db_journal_redo_record(const unsigned char* record, uint32_t length, std::span<const int32_t> databases);

// The recovery start mode: applies every record after the begin record of the newest
// write flush whose done record is in the journal forwards (db_journal_apply_forward), up
// to the end of the journal; then, from the newest record back to the last marker (a
// quiet point) behind that flush or the first file's start, undoes every transaction that
// has neither an outermost commit (not revoked by an earlier start) nor a rollback mark,
// appends a mark for each and then a marker, and waits until they are durable. Run
// again after a cut, it does the same. False (logged) when the walks could not reach
// their places or the journal daemon did not make the records durable in time.
bool db_journal_rollback_all();

// A file that opens for reading and writing, is at least 4096 bytes and carries the
// journal signature.
bool db_journal_check_file(std::string_view path);

}  // namespace kovra
