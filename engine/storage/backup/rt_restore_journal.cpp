#include "engine/storage/backup/rt_restore_journal.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/journal/db_journal_forward.h"
#include "engine/storage/journal/db_journal_rollback.h"
#include "engine/storage/journal/db_journal_rollback_walk.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/folders.h"

namespace kovra {

namespace {

// How long the replay waits for the journal daemon to make the buffer durable.
constexpr int64_t kDurableWaitMs = 60000;
constexpr size_t kBackupIdOffset = 21;

// The process's journal switch off for a scope.
class JournalSilenced {
 public:
  JournalSilenced() : context_(rt_name_utils_context()), saved_(context_.journal_on) { context_.journal_on = 0; }
  ~JournalSilenced() { context_.journal_on = saved_; }
  JournalSilenced(const JournalSilenced&) = delete;
  JournalSilenced& operator=(const JournalSilenced&) = delete;

 private:
  ProcessContext& context_;
  int32_t saved_;
};

struct OpenJournal {
  explicit OpenJournal(const std::string& path) : path(path) {
    int error = 0;
    fd = platform_file_open(path, FileAccess::read_only, error);
  }
  ~OpenJournal() {
    if (fd >= 0) platform_file_close(fd);
  }
  OpenJournal(const OpenJournal&) = delete;
  OpenJournal& operator=(const OpenJournal&) = delete;
  std::string path;
  int fd = -1;
};

// The journal's files, oldest first, or a code.
int chain(const std::string& last, std::deque<std::string>& files, const BackupReport& say) {
  std::set<std::string> seen;
  std::string path = db_journal_dir_path(last);
  JournalFileHeader header{};
  // Forwards from the newest by name, in case a later one is linked to it.
  for (;;) {
    const OpenJournal file(path);
    int error = 0;
    if (file.fd < 0) {
      say("Failed to open journal file " + path);
      return 14;
    }
    if (!db_journal_read_header(file.fd, header, error)) return 17;
    if (header.next[0] == '\0' || !seen.insert(path).second) break;
    path = db_journal_dir_path(header.next);
  }
  files.push_front(path);
  while (header.previous[0] != '\0') {
    path = db_journal_dir_path(header.previous);
    if (std::find(files.begin(), files.end(), path) != files.end()) break;
    const OpenJournal file(path);
    int error = 0;
    if (file.fd < 0) {
      say("Failed to open journal file " + path);
      return 14;
    }
    if (!db_journal_read_header(file.fd, header, error)) return 17;
    files.push_front(path);
  }
  return 0;
}

// Walks the records of one file forwards from `position`: `each` gets the record's
// reference and bytes and gives 0 to go on or its code to stop. 0, 14, 17 or that code.
template <class Each>
int walk_file(const std::string& path, uint64_t position, const BackupReport& say, Each each) {
  int code = 0;
  const JournalForward walked =
      db_journal_walk_forward(path, position, [&](const JournalRecordRef& record, const JournalBytes& bytes) {
        code = each(record, bytes);
        return code == 0;
      });
  switch (walked) {
    case JournalForward::end:
    case JournalForward::stopped:
      return code;
    case JournalForward::unopened:
      say("Failed to open journal file " + path);
      return 14;
    default:
      say("Failed to read from journal.");
      return 17;
  }
}

struct MarkPlace {
  size_t file = 0;
  uint64_t after = kJournalFileHeaderSize;  // the first record to replay
  bool found = false;
};

int find_mark(const std::deque<std::string>& files, int64_t backup_id, MarkPlace& mark, const BackupReport& say) {
  for (size_t f = files.size(); f-- > 0 && !mark.found;) {
    const int code = walk_file(files[f], kJournalFileHeaderSize, say, [&](const JournalRecordRef& r, const JournalBytes& b) {
      int64_t id = 0;
      if (r.kind == jrn_backup_mark && b.size() >= kBackupIdOffset + sizeof id) {
        std::memcpy(&id, b.data() + kBackupIdOffset, sizeof id);
        if (id == backup_id) mark = {f, r.start + r.length + kJournalFrameTrailer, true};
      }
      return 0;
    });
    if (code != 0) return code;
  }
  return 0;
}

// One record applied again: 0 or 18.
int replay_record(const std::string& path, const JournalRecordRef& r, const JournalBytes& b,
                  std::span<const int32_t> databases, const BackupReport& say) {
  db_wait_checks();
  bool ok = true;
  try {
    ok = db_journal_apply_forward(path, r.start, b, databases);
  } catch (const mexception&) {
    ok = false;
  }
  if (ok) return 0;
  say("Failed to apply journal record.");
  return 18;
}

// The name of the file the journal daemon writes to.
std::string current_journal() {
  shm_shared_mutex_lock();
  const std::string path = shm_server_block_held()->current_journal;
  shm_shared_mutex_unlock();
  return platform_path_name(path);
}

// The journal cut back to the oldest file's header, every later file deleted, with the
// journal daemon kept out of its files (mutex_journal_file); then the daemon reopens the
// oldest file, which the wait sees in the current journal path. 0, or 14, 17, 19.
int truncate_journal(const std::deque<std::string>& files, const BackupReport& say) {
  {
    const MutexGuard hold(mutex_journal_file);
    int error = 0;
    const int fd = platform_file_open(files.front(), FileAccess::read_write, error);
    if (fd < 0) {
      say("Failed to open journal file " + files.front());
      return 14;
    }
    const ScopedFile oldest(fd);
    JournalFileHeader header{};
    if (!db_journal_read_header(fd, header, error)) return 17;
    if (!platform_file_resize(fd, kJournalFileHeaderSize, error) || !db_journal_write_next(fd, "", error) ||
        !platform_file_sync(fd, error)) {
      say("Failed to write journal.");
      return 19;
    }
    for (size_t f = 1; f < files.size(); ++f) {
      const int later = platform_file_open(files[f], FileAccess::read_write, error);
      if (later < 0) {
        say("Failed to open journal file " + files[f]);
        return 14;
      }
      const bool read = db_journal_read_header(later, header, error);
      platform_file_close(later);
      if (!read) return 17;
      platform_file_remove(files[f], error);
    }
  }
  const int64_t deadline = platform_monotonic_ms() + kDurableWaitMs;
  rt_event_raise(ev_jd_reopen);
  while (current_journal() != platform_path_name(files.front())) {
    if (platform_monotonic_ms() > deadline) {
      say("Failed to write journal.");
      return 19;
    }
    db_wait_checks();
    platform_sleep_ms(settings_spin_timeout());
  }
  if (!db_journal_rollback_all()) log_write_line("Restore: the rollback after the journal was cut back failed.");
  say("Finish restoring.");
  return 0;
}

}  // namespace

int rt_restore_journal_phase(bool replay, bool skip, int64_t backup_id, std::span<const int32_t> databases,
                             const BackupReport& say) {
  say("Start journal phase.");
  const JournalSilenced silenced;
  if (skip) {
    say("Journal phase skipped.");
    return 0;
  }
  // Records still in the journal buffer reach the files first: the search for the mark
  // and the replay read only them.
  if (!db_journal_wait_durable(db_journal_position(), kDurableWaitMs)) {
    say("Failed to read from journal.");
    return 17;
  }
  const ServerBlock* block = shm_server_block_held();
  const std::string last = block ? db_journal_find_last_file(block->journal_dir, block->journal_prefix) : "";
  if (last.empty()) {
    if (!replay) return 0;
    say("Failed to find last journal file.");
    return 15;
  }
  std::deque<std::string> files;
  if (const int code = chain(last, files, say)) return code;
  MarkPlace mark;
  if (const int code = find_mark(files, backup_id, mark, say)) return code;
  if (!replay) return mark.found ? 0 : truncate_journal(files, say);
  for (size_t f = mark.file; f < files.size(); ++f) {
    const uint64_t start = f == mark.file ? mark.after : kJournalFileHeaderSize;
    const int code = walk_file(files[f], start, say, [&](const JournalRecordRef& r, const JournalBytes& b) {
      return replay_record(files[f], r, b, databases, say);
    });
    if (code != 0) return code;
  }
  say("Finish restoring.");
  return 0;
}

}  // namespace kovra
