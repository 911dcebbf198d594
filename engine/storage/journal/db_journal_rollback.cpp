// The rollback of one transaction: its records taken newest first out of the shared
// buffer while mutex_journal and the buffer's space are held, the place where the journal files take over
// fixed at the same time, then the undo with no journal mutex held (a global change
// takes mutex_cache before mutex_journal), the files walked back through their previous
// names, the transaction's locks released and its rollback mark appended.
#include "engine/storage/journal/db_journal_rollback.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_lock_table.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_rollback_walk.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace kovra {

namespace {

uint32_t read_u32(const unsigned char* p) {
  uint32_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Whether a record of the transaction being rolled back ends the backward walk: its
// start, an earlier rollback of it, or its outermost commit (`level` is the body of a
// commit).
bool ends_walk(uint32_t kind, int32_t level) {
  return kind == jrn_tstart || kind == jrn_rollback_mark || (kind == jrn_tcommit && level == 1);
}
bool ends_walk(const JournalBytes& record) {
  return ends_walk(db_journal_record_kind(record), db_journal_record_level(record));
}

// What the walk of the buffer leaves for the undo.
struct Collected {
  std::vector<JournalBytes> records;  // the transaction's data records, newest first
  bool finished = false;              // the walk reached the transaction's start
  bool damaged = false;
  std::string file;                   // the current journal file, empty when there is none
  uint64_t file_end = 0;              // where its records end that the buffer no longer holds
  int file_fd = -1;                   // opened while the path was certain
};

// Under mutex_journal, the space held: the buffer from its end back to the transaction's start.
void collect_buffer(int64_t tx, Collected& c) {
  const JournalBuffer* b = db_journal_buffer_open();
  uint32_t end = std::atomic_ref<const uint32_t>(b->used).load(std::memory_order_acquire);
  while (end > 0) {
    const uint32_t length = end >= kJournalFrameTrailer ? read_u32(b->records + end - kJournalFrameTrailer) : 0;
    if (length < kJournalHeaderSize || uint64_t(length) + kJournalFrameTrailer > end ||
        read_u32(b->records + end - kJournalFrameTrailer - length) != length ||
        !db_journal_record_sane(b->records + end - kJournalFrameTrailer - length, length)) {
      log_write_line("Rollback of transaction %lld stopped: the journal buffer does not frame a record before %u.",
                     static_cast<long long>(tx), end);
      c.damaged = true;
      return;
    }
    end -= length + kJournalFrameTrailer;
    const unsigned char* record = b->records + end;
    JournalRecord header;
    std::memcpy(&header, record, sizeof header);
    if (header.transaction_id != tx) continue;
    int32_t level = 0;
    if (length >= kJournalHeaderSize + sizeof level) std::memcpy(&level, record + kJournalHeaderSize, sizeof level);
    if (ends_walk(header.kind, level)) {
      c.finished = true;
      return;
    }
    if (db_journal_is_data_kind(header.kind)) c.records.emplace_back(record, record + length);
  }
}

// Under mutex_journal: the current journal file, opened, and its end less the bytes the
// journal daemon has written but not yet taken out of the buffer (they were walked
// there). mutex_journal_file keeps the daemon out of its write meanwhile. Records
// written but not yet synced are read from the file as any other.
void fix_file_start(Collected& c) {
  const MutexGuard file(mutex_journal_file);
  shm_shared_mutex_lock();
  c.file = shm_server_block_held()->current_journal;
  shm_shared_mutex_unlock();
  const JournalControl* control = db_journal_control();
  const uint64_t appended = std::atomic_ref<const uint64_t>(control->appended).load();
  const uint64_t written = std::atomic_ref<const uint64_t>(control->written).load();
  const uint64_t buffer_start = appended - std::atomic_ref<const uint32_t>(db_journal_buffer()->used).load();
  const uint64_t held_twice = written > buffer_start ? written - buffer_start : 0;
  int error = 0;
  uint64_t size = 0;
  if (!c.file.empty()) c.file_fd = platform_file_open(c.file, FileAccess::read_only, error);
  if (c.file_fd >= 0 && platform_file_size(c.file_fd, size, error))
    c.file_end = size > kJournalFileHeaderSize + held_twice ? size - held_twice : kJournalFileHeaderSize;
}

// Errors met while undoing: the first M error and a termination request are passed on
// once the clean-up is done; other failures are logged and dropped.
class UndoErrors {
 public:
  template <class Work>
  void run(Work work) {
    try {
      work();
      return;
    } catch (const mexception&) {
      if (!m_error_) {
        m_error_ = std::current_exception();
        rt_error_state_save(state_);
      }
    } catch (const Termination&) {
      terminate_ = true;
    } catch (const std::exception& e) {
      log_write_line("Rollback: a failure during the undo was dropped: %s", e.what());
    }
    failed_ = true;
  }
  bool failed() const { return failed_; }
  void pass_on() {
    if (terminate_) throw Termination();
    if (m_error_) {
      rt_error_state_restore(state_);
      std::rethrow_exception(m_error_);
    }
  }

 private:
  std::exception_ptr m_error_;
  ErrorState state_;
  bool terminate_ = false;
  bool failed_ = false;
};

// The file part: from the current file's fixed end back through the previous files.
// False when a file could not be read or framed before the transaction's start.
bool walk_files(int64_t tx, Collected& c, std::span<const int32_t> databases, UndoErrors& errors) {
  if (c.file.empty()) return true;  // no journal file yet: the buffer held everything
  JournalFileWalk walk;
  if (!walk.adopt(c.file, c.file_fd, c.file_end)) return false;
  c.file_fd = -1;
  std::set<std::string> visited{c.file};
  JournalBytes record;
  // A commit an earlier start revoked does not end the walk: the transaction is undone
  // back to its start.
  bool revoked = false;
  for (;;) {
    switch (walk.previous(record)) {
      case JournalStep::record:
        if (db_journal_record_tx(record) != tx) continue;
        if (db_journal_record_kind(record) == jrn_tcommit_revoked) revoked = true;
        if (ends_walk(record) && !(revoked && db_journal_record_kind(record) == jrn_tcommit)) return true;
        if (db_journal_is_data_kind(db_journal_record_kind(record)))
          errors.run([&] { db_journal_apply_record(record.data(), uint32_t(record.size()), databases); });
        continue;
      case JournalStep::end: {
        const std::string previous = walk.previous_name();
        if (previous.empty()) return true;  // the first file: the transaction began before the journal
        const std::string path = db_journal_dir_path(previous);
        if (!visited.insert(path).second || !walk.open(path)) return false;
        continue;
      }
      default:
        return false;
    }
  }
}

// Leaves the process or its job entry outside any transaction.
void clear_transaction(int32_t pid) {
  if (pid == platform_process_id()) {
    ProcessContext& context = rt_name_utils_context();
    context.tlevel = 0;
    context.transaction_id = 0;
  }
  rt_job_set_tlevel(pid, 0);
  rt_job_set_tx(pid, 0);
}

bool rollback(int32_t pid, int64_t tx, JournalLockState lock_state, std::span<const int32_t> databases) {
  if (tx == 0) {
    // No id: nothing was journalled in a transaction, and id 0 is everything outside one.
    if (lock_state == jls_held) mutex_release(mutex_journal);
    clear_transaction(pid);
    return true;
  }
  Collected c;
  if (lock_state == jls_take) mutex_acquire(mutex_journal);
  {
    const OnError undo([&] {
      if (lock_state != jls_none) mutex_release(mutex_journal);
      platform_file_close(c.file_fd);
    });
    const JournalHold hold;  // the buffer still, and every record appended in it
    collect_buffer(tx, c);
    if (!c.finished && !c.damaged) fix_file_start(c);
  }
  if (lock_state != jls_none) mutex_release(mutex_journal);

  bool complete = !c.damaged;
  UndoErrors errors;
  {
    const QuietWaits quiet;
    for (const JournalBytes& record : c.records)
      errors.run([&] { db_journal_apply_record(record.data(), uint32_t(record.size()), databases); });
    if (!c.finished && !c.damaged && !walk_files(tx, c, databases, errors)) complete = false;
    platform_file_close(c.file_fd);
    // The mark follows the undo before the locks go, so that no change another process
    // makes to these nodes lies between them: a start after a crash applies the journal
    // forwards and undoes the transaction again at its mark.
    errors.run([&] { db_journal_write_rollback_mark(uint32_t(pid), tx); });
    errors.run([&] { rt_lock_release_tx(tx); });
  }
  clear_transaction(pid);
  if (!complete)
    log_write_line("Rollback of transaction %lld of process %d could not walk back to its start.",
                   static_cast<long long>(tx), pid);
  errors.pass_on();
  return complete && !errors.failed();
}

}  // namespace

void db_journal_rollback_current() {
  ProcessContext& context = rt_name_utils_context();
  if (context.transaction_id == 0 && context.tlevel == 0) return;
  db_journal_rollback_process(platform_process_id(), context.transaction_id, jls_take, {});
}

void db_journal_rollback_process(int32_t pid, int64_t tx, JournalLockState lock_state,
                                 std::span<const int32_t> databases) {
  rollback(pid, tx, lock_state, databases);
}

bool db_journal_undo_before(const std::string& path, uint64_t end, int64_t tx, std::span<const int32_t> databases) {
  Collected c;
  c.file = path;
  int error = 0;
  c.file_fd = platform_file_open(path, FileAccess::read_only, error);
  if (c.file_fd < 0) return false;
  c.file_end = end;
  UndoErrors errors;
  const bool walked = walk_files(tx, c, databases, errors);
  errors.pass_on();
  return walked && !errors.failed();
}

bool db_journal_rollback_dead(int32_t pid, int64_t tx) {
  try {
    return rollback(pid, tx, jls_take, {});
  } catch (const mexception& e) {
    log_write_line("Rollback of transaction %lld of process %d: %s at %s*%d.", static_cast<long long>(tx), pid,
                   rt_error_kind_name(e.kind), e.module, e.line);
  } catch (const Termination&) {
    throw;
  } catch (const std::exception& e) {
    log_write_line("Rollback of transaction %lld of process %d failed: %s", static_cast<long long>(tx), pid,
                   e.what());
  }
  return false;
}

}  // namespace kovra
