// The rollback start mode: the journal files walked back from the newest record to the
// last quiet point behind the newest completed write flush, every change of a
// transaction that was neither committed before that flush nor rolled back undone, each
// such transaction given its rollback mark, and a marker closing the run as a new quiet
// point. Also the check of a journal file's signature.
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "engine/storage/shared/db_job.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/journal/db_journal_rollback.h"
#include "engine/storage/journal/db_journal_rollback_walk.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_util_path.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/files/db_write_flush.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

// How long the run waits for the journal daemon to make records durable.
constexpr int64_t kJournalWaitMs = 30000;

bool journal_durable() { return db_journal_wait_durable(db_journal_position(), kJournalWaitMs); }

// The newest file of the chain: the newest name, then its next links to their end.
std::string last_file_of_chain(const std::string& folder, const std::string& prefix) {
  std::string name = db_journal_find_last_file(folder, prefix);
  std::set<std::string> visited;
  while (!name.empty() && visited.insert(name).second) {
    JournalFileHeader header;
    int error = 0;
    const int fd = platform_file_open(util_join_path(folder, name), FileAccess::read_only, error);
    const ScopedFile closer(fd);
    if (fd < 0 || !db_journal_read_header(fd, header, error)) break;
    const std::string next = db_journal_header_name(header.next);
    JournalFileName parsed;
    if (next.empty() || !db_journal_parse_name(next, prefix, parsed)) break;
    name = next;
  }
  return name.empty() ? name : util_join_path(folder, name);
}

// What the walk found.
struct Unfinished {
  std::unordered_set<int64_t> finished;  // committed or rolled back: never capped
  std::map<int64_t, uint32_t> open;       // unfinished transaction -> its process
  std::unordered_set<int64_t> revoked;    // committed after the horizon: undone too
  std::unordered_set<int64_t> unstarted;  // undone, their start record not met yet
  FlushHorizon horizon;
  bool complete = false;  // ended at a quiet point or the first file's start
};

// A transaction met for the first time that is to be undone.
void note_open(Unfinished& u, int64_t tx, uint32_t pid) {
  if (u.open.emplace(tx, pid).second) u.unstarted.insert(tx);
}

// A transaction whose commit is to be undone: the revocation goes into the journal
// before the first of its changes is undone, so a crash during the undo never leaves
// it counted as committed with only part of it undone.
void revoke(Unfinished& u, int64_t tx, uint32_t pid) {
  if (!u.revoked.insert(tx).second) return;
  db_journal_write_tcommit_revoked(pid, tx);
  note_open(u, tx, pid);
}

// From the opened newest file back: undoes what needs it. A marker ends the walk only
// behind the horizon (before it a committed transaction may be torn) and once every
// transaction being undone has met its start.
void walk_chain(JournalFileWalk& walk, Unfinished& u) {
  std::set<std::string> visited{walk.path()};
  JournalBytes record;
  for (;;) {
    switch (walk.previous(record)) {
      case JournalStep::record: {
        const uint32_t kind = db_journal_record_kind(record);
        const int64_t tx = db_journal_record_tx(record);
        u.horizon.see(kind);
        if (kind == jrn_marker && u.horizon.passed() && u.unstarted.empty()) {
          u.complete = true;  // a quiet point: no transaction was open here
          return;
        }
        if (tx == 0 || u.finished.count(tx) != 0) continue;
        const uint32_t pid = db_journal_record_pid(record);
        if (u.open.count(tx) == 0) {
          const bool outermost_commit = kind == jrn_tcommit && db_journal_record_level(record) == 1;
          if (kind == jrn_rollback_mark || (outermost_commit && u.horizon.passed())) {
            u.finished.insert(tx);
            continue;
          }
          if (kind == jrn_tcommit_revoked || outermost_commit) revoke(u, tx, pid);
        }
        if (db_journal_is_data_kind(kind)) {
          try {
            db_journal_apply_record(record.data(), uint32_t(record.size()), {});
          } catch (...) {
            log_write_line("Rollback of transaction %lld: a record could not be undone.", static_cast<long long>(tx));
          }
        }
        if (db_journal_is_data_kind(kind) || kind == jrn_tstart || kind == jrn_tstart_nested) note_open(u, tx, pid);
        if (kind == jrn_tstart) u.unstarted.erase(tx);
        continue;
      }
      case JournalStep::end: {
        const std::string previous = walk.previous_name();
        if (previous.empty()) {
          u.complete = true;
          return;
        }
        const std::string path = db_journal_dir_path(previous);
        if (!visited.insert(path).second || !walk.open(path)) return;
        continue;
      }
      default:
        return;
    }
  }
}

// The closing marker, appended while no transaction is open and none can start (a new
// one marks its job entry under mutex_journal). False when one is open.
bool append_quiet_marker() {
  for (;;) {
    bool quiet = false, written = false;
    {
      const MutexGuard journal(mutex_journal);
      quiet = rt_job_count_in_transaction() == 0;
      written = quiet && db_journal_try_write_marker();
    }
    if (written || !quiet) return written;
    // The buffer is full: room comes from the journal daemon, never while we hold it.
    if (!journal_durable()) return false;
  }
}

}  // namespace

bool db_journal_rollback_all() {
  const ServerBlock* block = shm_server_block_held();
  if (!block) return false;
  // What the buffer holds goes to the files first, so that the walk sees every record.
  if (!journal_durable()) {
    log_write_line("Rollback of unfinished transactions: the journal could not be made durable.");
    return false;
  }
  // The journal daemon makes and links files under mutex_journal_file: the newest one
  // is found and opened with its header complete.
  JournalFileWalk walk;
  std::string newest;
  bool opened = false;
  {
    const MutexGuard file(mutex_journal_file);
    newest = last_file_of_chain(block->journal_dir, block->journal_prefix);
    opened = !newest.empty() && walk.open(newest);
  }
  if (newest.empty()) return true;  // no journal: nothing was ever changed in a transaction

  Unfinished u;
  {
    const QuietWaits quiet;
    if (opened) walk_chain(walk, u);
    if (!u.open.empty() && db_write_flush_wait(kUndoFlushWaitMs) != FlushWait::done)
      log_write_line("Rollback of unfinished transactions: no write flush made the undo durable.");
  }
  for (const auto& [tx, pid] : u.open) db_journal_write_rollback_mark(pid, tx);
  if (!u.complete) {
    log_write_line("Rollback of unfinished transactions stopped before a quiet point of the journal; "
                   "%zu transaction(s) rolled back, no marker written.",
                   u.open.size());
    journal_durable();
    return false;
  }
  if (!append_quiet_marker() || !journal_durable()) {
    log_write_line("Rollback of unfinished transactions: the closing marker could not be made durable.");
    return false;
  }
  if (!u.open.empty())
    log_write_line("Rolled back %zu unfinished transaction(s), %zu of them committed after the last completed write flush.",
                   u.open.size(), u.revoked.size());
  return true;
}

bool db_journal_check_file(std::string_view path) {
  int error = 0;
  const int fd = platform_file_open(std::string(path), FileAccess::read_write, error);
  const ScopedFile closer(fd);
  uint64_t size = 0;
  char signature[sizeof kJournalSignature - 1];
  if (fd < 0 || !platform_file_size(fd, size, error) || size < kJournalFileHeaderSize ||
      !platform_file_read_at(fd, offsetof(JournalFileHeader, signature), signature, sizeof signature, error))
    return false;
  for (size_t i = 0; i < sizeof signature; ++i)
    if (std::tolower(static_cast<unsigned char>(signature[i])) != kJournalSignature[i]) return false;
  return true;
}

}  // namespace kovra
