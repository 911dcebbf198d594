// The recovery start mode: the data files, as the last completed write flush left them,
// brought forward by every journal record after that flush's begin record, then the
// journal walked back from the newest record to the last quiet point behind that flush,
// every change of a transaction that was neither committed nor rolled back undone, each
// such transaction given its rollback mark, and a marker closing the run as a new quiet
// point. Also the check of a journal file's signature.
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/storage/shared/db_job.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/journal/db_journal_forward.h"
#include "engine/storage/journal/db_journal_rollback.h"
#include "engine/storage/journal/db_journal_rollback_walk.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_util_path.h"
#include "engine/storage/shared/db_wait_checks.h"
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

// Where the records to apply forwards begin: the begin record of the newest flush whose
// done record is in the journal, in the last of `files` (newest first, the files walked
// back to it); the first file's first record when no completed flush is in the journal.
struct ForwardStart {
  std::vector<std::string> files;
  uint64_t position = kJournalFileHeaderSize;
};

bool find_forward_start(const std::string& newest, ForwardStart& start) {
  JournalFileWalk walk;
  if (!walk.open(newest)) return false;
  start.files = {newest};
  FlushHorizon horizon;
  JournalBytes record;
  for (;;) {
    switch (walk.previous(record)) {
      case JournalStep::record:
        horizon.see(db_journal_record_kind(record));
        if (horizon.passed()) {
          start.position = walk.position();
          return true;
        }
        continue;
      case JournalStep::end: {
        const std::string previous = walk.previous_name();
        if (previous.empty()) return true;
        const std::string path = db_journal_dir_path(previous);
        for (const std::string& seen : start.files)
          if (seen == path) return false;
        if (!walk.open(path)) return false;
        start.files.push_back(path);
        continue;
      }
      default:
        return false;
    }
  }
}

// Every record from the start to the end of the journal applied forwards, in the order
// of the changes. A record that cannot be applied is logged and passed; a damaged tail of
// the newest file ends the journal there (what lies behind was never synced). The
// records applied.
uint64_t apply_forward(const ForwardStart& start) {
  uint64_t applied = 0;
  for (size_t f = start.files.size(); f-- > 0;) {
    const std::string& path = start.files[f];
    uint64_t position = f + 1 == start.files.size() ? start.position : kJournalFileHeaderSize;
    const JournalForward walked =
        db_journal_walk_forward(path, position, [&](const JournalRecordRef& r, const JournalBytes& bytes) {
          try {
            if (!db_journal_apply_forward(path, r.start, bytes, {}))
              log_write_line("Recovery: the journal record at %llu of %s could not be applied.",
                             static_cast<unsigned long long>(r.start), path.c_str());
          } catch (const std::exception&) {
            log_write_line("Recovery: applying the journal record at %llu of %s failed.",
                           static_cast<unsigned long long>(r.start), path.c_str());
          }
          ++applied;
          return true;
        });
    if (walked != JournalForward::end && !(walked == JournalForward::damaged && f == 0))
      log_write_line("Recovery: journal file %s could not be read forwards beyond byte %llu.", path.c_str(),
                     static_cast<unsigned long long>(position));
  }
  return applied;
}

// What the walk back found.
struct Unfinished {
  std::unordered_set<int64_t> finished;  // committed or rolled back: never capped
  std::map<int64_t, uint32_t> open;       // unfinished transaction -> its process
  std::unordered_set<int64_t> unstarted;  // undone, their start record not met yet
  FlushHorizon horizon;
  bool complete = false;  // ended at a quiet point or the first file's start
};

// A transaction met for the first time that is to be undone.
void note_open(Unfinished& u, int64_t tx, uint32_t pid) {
  if (u.open.emplace(tx, pid).second) u.unstarted.insert(tx);
}

// From the opened newest file back: undoes what needs it. A marker ends the walk only
// behind the horizon and once every transaction being undone has met its start. A
// commit counts wherever it lies (the records after the horizon were applied forwards),
// unless an earlier start revoked it.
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
        if (u.open.count(tx) == 0 &&
            (kind == jrn_rollback_mark || (kind == jrn_tcommit && db_journal_record_level(record) == 1))) {
          u.finished.insert(tx);
          continue;
        }
        if (db_journal_is_data_kind(kind)) {
          try {
            db_journal_apply_record(record.data(), uint32_t(record.size()), {});
          } catch (const std::exception&) {
            log_write_line("Rollback of transaction %lld: a record could not be undone.", static_cast<long long>(tx));
          }
        }
        if (db_journal_is_data_kind(kind) || kind == jrn_tstart || kind == jrn_tstart_nested ||
            kind == jrn_tcommit_revoked)
          note_open(u, tx, pid);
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
    ForwardStart start;
    if (!opened || !find_forward_start(newest, start)) {
      log_write_line("Recovery: the journal could not be walked back to the last completed write flush.");
      return false;
    }
    const uint64_t applied = apply_forward(start);
    if (applied != 0) log_write_line("Recovery: %llu journal record(s) after the last completed write flush applied.",
                                     static_cast<unsigned long long>(applied));
    walk_chain(walk, u);
  }
  // No write flush is awaited before the marks: a start cut short from here on applies
  // the records again from the same place, and each mark undoes its transaction again.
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
  if (!u.open.empty()) log_write_line("Rolled back %zu unfinished transaction(s).", u.open.size());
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
