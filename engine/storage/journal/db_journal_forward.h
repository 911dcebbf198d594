// The journal applied forwards: one file's records walked from a place to its end, and
// one record applied again. The start's recovery and the restore's journal phase both
// bring the data files forward through these.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/journal/db_journal_rollback_walk.h"

namespace kovra {

// How a forward walk of one file ended.
enum class JournalForward {
  end,         // every record up to the file's end was handed on
  damaged,     // the lengths at `position` do not frame a record: the walk stopped there
  unopened,    // the file could not be opened
  unreadable,  // a read failed
  stopped,     // the callback said stop
};

// Walks the framed records of the journal file `path` from byte `position` (a record's
// start) to its end, handing each record's place and bytes to `each`, which returns false
// to stop. The size is read under mutex_journal_file, so a file the journal daemon writes
// to ends on a whole record. `position` ends behind the last record handed on.
JournalForward db_journal_walk_forward(const std::string& path, uint64_t& position,
                                       const std::function<bool(const JournalRecordRef&, const JournalBytes&)>& each);

// Applies one record read at byte `start` of the journal file `path` again: a data record
// is redone (db_journal_redo_record), a rollback mark undoes its transaction from the
// mark's own place back to its start (db_journal_undo_before), as the rollback that wrote
// it did; every other kind is skipped. Limited to `databases` when not empty. Doing it
// twice leaves what doing it once left. False when it could not be applied; an M error of
// the change passes.
bool db_journal_apply_forward(const std::string& path, uint64_t start, const JournalBytes& record,
                              std::span<const int32_t> databases);

}  // namespace kovra
