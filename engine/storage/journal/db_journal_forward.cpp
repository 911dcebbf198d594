/*
 * Feeds one file's records in order to a callback, and applies a single record again by redoing it
 * or by undoing its transaction. The walk takes the file's size once, so records appended later
 * are left for another call.
 */
#include "engine/storage/journal/db_journal_forward.h"

#include "engine/storage/journal/db_journal_rollback.h"
#include "engine/storage/shared/db_mutex.h"
#include "platform/file_io.h"

namespace kovra {

JournalForward db_journal_walk_forward(const std::string& path, uint64_t& position,
                                       const std::function<bool(const JournalRecordRef&, const JournalBytes&)>& each) {
  int error = 0;
  const int fd = platform_file_open(path, FileAccess::read_only, error);
  if (fd < 0) return JournalForward::unopened;
  const ScopedFile closer(fd);
  uint64_t size = 0;
  {
    // The journal daemon writes under it: the size read ends on a whole record.
    const MutexGuard hold(mutex_journal_file);
    if (!platform_file_size(fd, size, error)) return JournalForward::unreadable;
  }
  JournalBytes bytes;
  for (;;) {
    JournalRecordRef record;
    uint64_t next = position;
    switch (db_journal_record_after(fd, size, next, record, error)) {
      case JournalStep::end:
        return JournalForward::end;
      case JournalStep::damaged:
        return JournalForward::damaged;
      case JournalStep::failed:
        return JournalForward::unreadable;
      case JournalStep::record:
        break;
    }
    // One buffer serves the whole walk, so `each` must copy any bytes it wants to keep. The
    // trailing length is not included.
    bytes.resize(record.length);
    if (!platform_file_read_at(fd, record.start, bytes.data(), bytes.size(), error)) return JournalForward::unreadable;
    // A refused record is not passed: `position` still names its start, and a later walk from
    // there hands it on again.
    if (!each(record, bytes)) return JournalForward::stopped;
    position = next;
  }
}

bool db_journal_apply_forward(const std::string& path, uint64_t start, const JournalBytes& record,
                              std::span<const int32_t> databases) {
  // Passing the mark's own start as the end keeps the mark out of the backward walk, which would
  // otherwise stop at it at once.
  if (db_journal_record_kind(record) == jrn_rollback_mark)
    return db_journal_undo_before(path, start, db_journal_record_tx(record), databases);
  return db_journal_redo_record(record.data(), uint32_t(record.size()), databases);
}

}  // namespace kovra
