// The backup: checks, the file, the full phase (every block), the modified phase (blocks
// whose backup mark is set), the finish phase (every other engine frozen and mutex_cache
// held: the marked blocks and the changed pages not yet written, then the journal's
// backup mark), the trailer and the journal truncation request.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "engine/core/kvr_scope_guard.h"
#include "engine/storage/backup/rt_backup.h"
#include "engine/storage/backup/rt_backup_file.h"
#include "engine/storage/backup/rt_backup_marks.h"
#include "engine/storage/backup/rt_backup_output.h"
#include "engine/storage/base/db_util_path.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_transact_id.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

// The default step, so that the hook can be called without a null test.
void nothing_between_phases() {}

constexpr int kWriteFailed = 13;

struct BackupFlags {
  bool full = false;
  bool differential = false;
  bool report = false;
  bool truncate = false;
};

// 0, or result 1 (D with F) or 2 (another letter).
int parse_flags(std::string_view text, BackupFlags& flags) {
  // Letters count in either case and may repeat. An unknown letter returns at once and so outranks
  // the clash of D with F: "DFX" gives 2, not 1.
  for (const char c : text) {
    switch (std::toupper(static_cast<unsigned char>(c))) {
      case 'F':
        flags.full = true;
        break;
      case 'D':
        flags.differential = true;
        break;
      case 'R':
        flags.report = true;
        break;
      case 'T':
        flags.truncate = true;
        break;
      default:
        return 2;
    }
  }
  return flags.full && flags.differential ? 1 : 0;
}

// A database picked for the backup: its position in the configuration, which goes into the file's
// records and selects its blocks in the pool, and a borrowed pointer to its entry.
struct Chosen {
  int32_t index;
  const DatabaseEntry* entry;
};

// Compares addresses, so the entry must be the configuration's own and not a copy; -1 when it is
// not found.
int index_of(const DatabaseEntry* entry) {
  for (int i = 0; i < db_config_database_count(); ++i)
    if (db_config_entry(i) == entry) return i;
  return -1;
}

// The chosen databases, or a result code with its line.
int choose(std::string_view list, std::vector<Chosen>& chosen, std::string& line) {
  if (list.empty()) {
    for (int i = 0; i < db_config_database_count(); ++i)
      if (const DatabaseEntry* e = db_config_entry(i); e->mount && !e->auto_create) chosen.push_back({i, e});
  }
  size_t at = 0;
  // Empty parts are skipped. For "A,,B" the start moves from 0 (A) to 2 (empty) to 3 (B) and then
  // to 5, past the size of 4, which ends the loop.
  while (!list.empty() && at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string name(list.substr(at, comma - at));
    at = comma + 1;
    if (name.empty()) continue;
    const Value* value = rt_var_push_bytes(name.size(), name.data());
    const DatabaseEntry* e = db_config_find_database_value(value);
    if (!e) {
      line = "Database " + name + " does not exist.";
      return 8;
    }
    if (!e->mount) {
      line = "Database " + name + " does not mounted.";
      return 6;
    }
    if (e->auto_create) {
      line = "Database " + name + " is in auto create state.";
      return 7;
    }
    chosen.push_back({index_of(e), e});
  }
  // Reached with an empty list when no database qualifies, and with a list such as "," that holds
  // no name.
  if (chosen.empty()) {
    line = "Nothing to backup.";
    return 9;
  }
  return 0;
}

// Every other engine frozen and no new one started while it lives.
class Frozen {
 public:
  // Starts are blocked before the freeze, so no engine can appear between the two steps and run on
  // unfrozen; the destructor undoes them in reverse.
  Frozen() {
    rt_job_block_start();
    rt_job_freeze_all();
  }
  ~Frozen() {
    rt_job_resume_all();
    rt_job_unblock_start();
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
};

// Carries one backup from its head to the commit. record_ is reused for each block: database and
// block number in bytes 0 to 11, the page from byte 12. Unless run() reaches keep(), the
// destruction of marks_ sets the cleared marks again, whether a result code or an exception ended
// the run. report_ is a reference, so the callback must outlive the object.
class Backup {
 public:
  Backup(const BackupFlags& flags, const std::string& path, std::vector<Chosen> chosen, const BackupReport& report)
      : flags_(flags), out_(path), chosen_(std::move(chosen)), report_(report), record_(kBackupBlockRecordSize) {}

  void say(std::string_view line) const {
    if (flags_.report && report_) report_(line);
  }

  // The result code, 0 on success.
  int run(const std::string& path) {
    int error = 0;
    if (!platform_file_make_folders(path, error)) {
      say("Failed to create directory for " + path);
      return 10;
    }
    if (!out_.create()) {
      say("Failed to create file " + path);
      return 11;
    }
    if (!out_.start_compressor()) {
      say("Failed to create internal compressor.");
      return 12;
    }
    if (!write_head()) return write_failed();
    // A differential backup has no full phase and begins with the blocks that carry a mark.
    if (!flags_.differential) {
      say("Start full backup.");
      for (const Chosen& c : chosen_) {
        say(std::string("Full backup database ") + c.entry->name);
        if (!copy_database(c, Phase::full)) return write_failed();
      }
    }
    // This phase follows a full one too: it picks up blocks marked again since they were copied,
    // which leaves less to do while the other engines stand still.
    say("Start backup modified databases.");
    for (const Chosen& c : chosen_) {
      say(std::string("Start backup modified database ") + c.entry->name);
      if (!copy_database(c, Phase::modified)) return write_failed();
    }
    rt_backup_phase_step().between_phases();
    std::vector<uint64_t> sizes;
    {
      // Declared before the cache section, so the section is left first and the engines resume
      // after it. The block ends before the trailer, which needs no freeze.
      const Frozen frozen;
      say("Start finish backup phase.");
      const CacheSection section(finish_pages());
      for (const Chosen& c : chosen_) {
        say(std::string("Finish backup ") + c.entry->name);
        if (!finish_database(c)) return write_failed();
      }
      // The sizes and the journal's mark are taken while the databases still stand frozen, so both
      // belong to the state the file now holds.
      for (const Chosen& c : chosen_) sizes.push_back(db_config_total_size(c.entry));
      db_journal_write_backup_mark(kind(), header_.id, day_, month_, year_);
    }
    // The terminator is a zeroed page under database -1 and block -1, numbers no copied block has.
    // Finishing the stream with it lets the sizes and the checksum follow as plain bytes.
    std::memset(record_.data(), 0, record_.size());
    rt_backup_record_put(record_.data(), -1, -1);
    if (!out_.write_record(record_.data(), true)) return write_failed();
    for (const uint64_t size : sizes)
      if (!out_.write(&size, sizeof size)) return write_failed();
    // Fetched before it is written, since write() counts its own bytes into the running checksum.
    const uint32_t checksum = out_.checksum();
    if (!out_.write(&checksum, sizeof checksum) || !out_.commit()) return write_failed();
    // Only a committed file may keep the marks cleared; each earlier return leaves them to be set
    // again.
    marks_.keep();
    return 0;
  }

 private:
  enum class Phase { full, modified, finish };

  int32_t kind() const { return flags_.differential ? backup_differential : backup_full; }

  int write_failed() {
    say("Failed to write backup file.");
    return kWriteFailed;
  }

  bool write_head() {
    // The day is fixed once, and with the id below it goes into both the header and the journal's
    // mark, so the two agree even when the run passes midnight.
    db_journal_today(year_, month_, day_);
    char date[12] = {};
    std::snprintf(date, sizeof date, "%02d.%02d.%04d", day_, month_, year_);
    header_.kind = kind();
    header_.date = date;
    header_.id = rt_transact_new_id();
    header_.databases = int32_t(chosen_.size());
    const std::vector<uint8_t> head = rt_backup_encode_header(header_);
    if (!out_.write(head.data(), head.size())) return false;
    std::vector<uint8_t> list(kBackupDatabaseRecordSize * chosen_.size());
    for (size_t k = 0; k < chosen_.size(); ++k)
      rt_backup_encode_database({chosen_[k].index, chosen_[k].entry->name}, list.data() + k * kBackupDatabaseRecordSize);
    return out_.write(list.data(), list.size());
  }

  // Expects the page at offset 12 of record_ already, so the copy of the block has to come first.
  bool put(int32_t database, uint64_t block) {
    rt_backup_record_put(record_.data(), database, int64_t(block));
    return out_.write_record(record_.data(), false);
  }

  // One MB of the full or modified phase; false when a write failed.
  bool copy_mb(int32_t database, uint64_t map_block, Phase phase) {
    std::vector<uint8_t> marks;
    // A snapshot that spares unmarked blocks a cache section each. The copy tests the mark again
    // under its own section, and a block marked after the snapshot is left to a later walk.
    if (phase == Phase::modified) marks = rt_backup_map_marks(database, map_block);
    bool any = false;
    // Entry 0 is the map itself. It is copied after the loop, so that the file receives it with
    // the marks of the copied blocks already cleared.
    for (uint64_t j = 1; j < kBlocksPerMb; ++j) {
      if (phase == Phase::modified && marks[j] == 0) continue;
      // Called between blocks, at a point where this loop holds no cache section.
      db_wait_checks();
      if (!rt_backup_copy_block(database, map_block + j, phase == Phase::modified, record_.data() + 12, marks_))
        continue;
      any = true;
      if (!put(database, map_block + j)) return false;
    }
    if (phase == Phase::modified && !any) return true;
    rt_backup_copy_block(database, map_block, false, record_.data() + 12, marks_);
    return put(database, map_block);
  }

  bool copy_database(const Chosen& c, Phase phase) {
    // The size is read once per walk, so an MB added meanwhile is met only by a later phase, which
    // reads the size anew.
    const uint64_t mbs = db_config_total_size(c.entry) / kMbBytes;
    for (uint64_t m = 0; m < mbs; ++m)
      if (!copy_mb(c.index, m * kBlocksPerMb, phase)) return false;
    return true;
  }

  // The pages the finish walk may fetch: one map per MB of the chosen databases, within
  // half the pool.
  int32_t finish_pages() const {
    uint64_t mbs = 0;
    for (const Chosen& c : chosen_) mbs += db_config_total_size(c.entry) / kMbBytes;
    // The need is one map per MB and one page more, but never over half the pool and at least 1:
    // 500 MBs with a pool of 800 pages give min(501, 400) = 400.
    const int32_t half = std::max(1, db_buf_pool_open().count / 2);
    return int32_t(std::min<uint64_t>(mbs + 1, uint64_t(half)));
  }

  // The finish walk of one database under the held mutex_cache: every block whose mark
  // is set or whose page is changed and not written yet.
  bool finish_database(const Chosen& c) {
    BufferPool& pool = db_buf_pool_open();
    // Gathered in one pass over the pool, so that each block below costs a lookup instead of
    // another scan.
    std::set<uint64_t> changed;
    for (int32_t i = 0; i < pool.count; ++i) {
      const BufferDescriptor& d = pool.descriptors[i];
      if (d.database == c.index && d.state == buf_valid && d.dirty != buf_clean) changed.insert(d.block);
    }
    const uint64_t mbs = db_config_total_size(c.entry) / kMbBytes;
    for (uint64_t m = 0; m < mbs; ++m) {
      const uint64_t map_block = m * kBlocksPerMb;
      const std::vector<uint8_t> marks = rt_backup_map_marks(c.index, map_block);
      bool any = false;
      for (uint64_t j = 1; j < kBlocksPerMb; ++j) {
        if (marks[j] == 0 && !changed.count(map_block + j)) continue;
        // Copied without regard to the mark, because a block may be here for its changed page
        // alone.
        rt_backup_copy_block(c.index, map_block + j, false, record_.data() + 12, marks_);
        any = true;
        if (!put(c.index, map_block + j)) return false;
      }
      if (!any && !changed.count(map_block)) continue;
      rt_backup_copy_block(c.index, map_block, false, record_.data() + 12, marks_);
      if (!put(c.index, map_block)) return false;
    }
    return true;
  }

  BackupFlags flags_;
  BackupOutput out_;
  std::vector<Chosen> chosen_;
  const BackupReport& report_;
  std::vector<uint8_t> record_;
  ClearedMarks marks_;
  BackupFileHeader header_;
  int year_ = 0, month_ = 0, day_ = 0;
};

}  // namespace

// The static is handed out by reference, so a step is installed by assigning the member. It must
// not be null, as run() calls it untested.
BackupPhaseStep& rt_backup_phase_step() {
  static BackupPhaseStep installed{nothing_between_phases};
  return installed;
}

// The codes follow the order of the checks: 1 and 2 for the flags, 3 to 5 for the path, 6 to 9 for
// the databases, 10 to 13 for the run itself. The first failure ends the call.
std::string rt_backup_run(std::string_view flags_text, const std::string& path, std::string_view databases,
                          const BackupReport& report) {
  BackupFlags flags;
  if (const int code = parse_flags(flags_text, flags)) return std::to_string(code);
  const auto say = [&](std::string_view line) {
    if (flags.report && report) report(line);
  };
  const int path_code = path.size() > kBackupPathLimit ? 3 : path.empty() ? 4 : !util_check_file_name(path) ? 5 : 0;
  if (path_code) {
    say("Invalid file name " + path);
    return std::to_string(path_code);
  }
  // Set before choose, which pushes a value onto the StringStack for each name it looks up.
  const StringStackMark mark;
  std::vector<Chosen> chosen;
  std::string line;
  if (const int code = choose(databases, chosen, line)) {
    say(line);
    return std::to_string(code);
  }
  int code = 0;
  {
    // Declared before the backup, so when an exception passes, the file and the marks are cleaned
    // up first and the line is reported after that.
    const OnError undo([&] { say("Backup interrupted."); });
    Backup backup(flags, path, std::move(chosen), report);
    code = backup.run(path);
  }
  if (code != 0) return std::to_string(code);
  if (flags.truncate) {
    // The backup is already committed here and stands either way. The notice begins with a comma,
    // which tells it apart from the numeric error codes.
    if (const int32_t open = rt_job_count_in_transaction(); open != 0)
      return ",Journal truncate ignored, " + std::to_string(open) + " processes in transaction.";
    rt_event_raise(ev_jd_truncate);
  }
  say("Backup done successfully.");
  return "";
}

}  // namespace kovra
