// The restore: the file checked whole before anything changes, then with new processes
// held back and every other engine frozen: the databases checked, grown or cut back to
// their backup sizes, the block records written into the pool, the cached routines of
// the restored databases dropped, and the journal phase.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"
#include "engine/storage/backup/rt_backup.h"
#include "engine/storage/backup/rt_restore_file.h"
#include "engine/storage/backup/rt_restore_journal.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/base/db_util_path.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_ed.h"
#include "engine/storage/files/db_write_flush.h"
#include "engine/storage/routines/db_rou_mgr.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_storage_hold.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

struct RestoreFlags {
  bool full = false;
  bool differential = false;
  bool journal = false;
  bool skip = false;
  bool report = false;
};

int parse_flags(std::string_view text, RestoreFlags& flags) {
  for (const char c : text) {
    switch (std::toupper(static_cast<unsigned char>(c))) {
      case 'F':
        flags.full = true;
        break;
      case 'D':
        flags.differential = true;
        break;
      case 'J':
        flags.journal = true;
        break;
      case 'S':
        flags.skip = true;
        break;
      case 'R':
        flags.report = true;
        break;
      default:
        return 2;
    }
  }
  return (flags.full && flags.differential) || (flags.journal && flags.skip) ? 1 : 0;
}

// New processes held back, every other engine's storage entries held and every other
// engine frozen while it lives.
class Frozen {
 public:
  explicit Frozen(const BackupReport& say) : say_(say) {
    say_("Disabling job starting and freezing active jobs...");
    rt_job_block_start();
    db_storage_hold_take();
    rt_job_freeze_all();
  }
  ~Frozen() {
    say_("Enabling job starting and unfreezing active jobs.");
    db_storage_hold_release();
    rt_job_resume_all();
    rt_job_unblock_start();
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  const BackupReport& say_;
};

// Waits until every write flush that may hold copies of pages taken before now has
// ended: one that begins later takes the dirty list as it is now.
void wait_running_flush(uint32_t begun) {
  for (;;) {
    const WriteFlushCounters now = db_write_flush_counters();
    if (db_write_flush_reached(now.done, begun) || db_write_flush_reached(now.failed, begun)) return;
    db_wait_checks();
    platform_sleep_ms(settings_spin_timeout());
  }
}

class Restore {
 public:
  Restore(const RestoreFlags& flags, const std::string& path, RestoreFile& file, const BackupReport& say)
      : flags_(flags), path_(path), file_(file), say_(say) {}

  int run() {
    {
      const CacheSection section(0);
      db_gds_cache_clear();
    }
    say_("Checking job transaction states.");
    if (rt_job_count_in_transaction() != 0) {
      say_("Cannot restore backup while server instance has process in transaction.");
      return 10;
    }
    if (const int code = map_databases()) return code;
    if (const int code = grow()) return code;
    shrink();
    say_("Start restoring from backup file " + path_);
    const int code = rt_restore_scan_blocks(
        file_, [this](size_t k, const uint8_t* record) { write_block(k, record); }, db_wait_checks);
    if (code != 0) {
      say_("Failed to read from file " + path_);
      return code;
    }
    drop_cached();
    return rt_restore_journal_phase(flags_.journal, flags_.skip, file_.header.id, databases_, say_);
  }

 private:
  int map_databases() {
    for (const BackupDatabaseRecord& record : file_.databases) {
      const Value* name = rt_var_push_bytes(record.name.size(), record.name.data());
      const int index = db_config_database_index(name);
      if (index < 0) {
        say_("Database " + record.name + " does not exist on server.");
        return 11;
      }
      const DatabaseEntry* entry = db_config_entry(index);
      if (!entry->mount) {
        say_("Database " + record.name + " does not mounted.");
        return 12;
      }
      if (db_config_readonly(*entry)) {
        say_("Database " + record.name + " is in read only state.");
        return 13;
      }
      databases_.push_back(index);
    }
    for (const BackupDatabaseRecord& record : file_.databases)
      say_("Database to restore from backup: " + record.name);
    return 0;
  }

  int grow() {
    for (size_t k = 0; k < databases_.size(); ++k) {
      const int32_t database = databases_[k];
      db_config_open_files(db_config_file_row(db_config_file_table(), database));
      const CacheSection section(0);
      while (db_config_total_size(db_config_entry(database)) < file_.sizes[k]) {
        try {
          db_ed_request_expand(database);
        } catch (const mexception&) {
          say_("Failed to extend database " + file_.databases[k].name);
          return 20;
        }
      }
    }
    return 0;
  }

  // A database larger than its backup size: its pages past that size dropped from the
  // pool, the write flushes that may have copied them awaited, then its extents cut
  // from the last one on.
  void shrink() {
    for (size_t k = 0; k < databases_.size(); ++k) {
      const int32_t database = databases_[k];
      DatabaseEntry* entry = db_config_entry(database);
      if (db_config_total_size(entry) <= file_.sizes[k]) continue;
      uint32_t begun = 0;
      {
        const CacheSection section(0);
        db_buf_drop_beyond(database, file_.sizes[k] / kBlockSize);
        begun = db_write_flush_counters().begun;
      }
      wait_running_flush(begun);
      DatabaseFileRow& row = db_config_file_row(db_config_file_table(), database);
      for (int e = entry->extent_count - 1; e >= 0; --e) {
        const uint64_t total = db_config_total_size(entry);
        if (total <= file_.sizes[k]) break;
        DatabaseExtent& extent = db_config_extents(entry)[e];
        const uint64_t size = db_config_extent_size(extent);
        const uint64_t cut = size - std::min(size, total - file_.sizes[k]);
        int error = 0;
        if (!platform_file_resize(row.files[size_t(e)], cut, error))
          log_write_line("Restore: extent %d of database %s could not be cut to %llu bytes.", e, entry->name,
                         static_cast<unsigned long long>(cut));
        db_config_set_extent_size(extent, cut);
      }
    }
  }

  // The record's page as the block's page in the pool, queued for the write daemon; the
  // file is not read, so a damaged block is replaced too.
  void write_block(size_t k, const uint8_t* record) {
    // A free block's page is never read (its map says it is free) and is not a page the
    // write daemon writes: an allocation makes it new.
    if (db_block_type(record + 12) == blk_free) return;
    const CacheSection section(1);
    BlockRef ref{databases_[k], uint64_t(rt_backup_record_block(record)), nullptr};
    BlockRefGuard guard(ref);
    db_buf_ref_fetch_new(ref);
    std::memcpy(ref.page, record + 12, kBlockSize);
    guard.release(release_changed);
    // The map's long-value blocks are counted again from the maps as restored.
    if (ref.block == db_mb_map_of(ref.block)) db_alloc_forget_long_values(ref.database);
  }

  void drop_cached() {
    for (const int32_t database : databases_) db_rou_invalidate(database, "");
  }

  const RestoreFlags& flags_;
  const std::string& path_;
  RestoreFile& file_;
  const BackupReport& say_;
  std::vector<int32_t> databases_;  // by the file's order
};

}  // namespace

std::string rt_restore_run(std::string_view flags_text, const std::string& path, const BackupReport& report) {
  RestoreFlags flags;
  if (const int code = parse_flags(flags_text, flags)) return std::to_string(code);
  const BackupReport say = [&](std::string_view line) {
    if (flags.report && report) report(line);
  };
  const auto result = [&](int code) {
    if (code == 0) {
      say("Database restore completed successfully.");
      return std::string();
    }
    say("Database restore failed, error code: " + std::to_string(code));
    return std::to_string(code);
  };
  if (path.size() > kBackupPathLimit || path.empty() || !util_check_file_name(path)) {
    say("Invalid file name " + path);
    return result(3);
  }
  say("Checking backup file " + path);
  RestoreFile file;
  if (const int code = rt_restore_open(path, file)) {
    say((code == 4 ? "Failed to open file " : "Failed to check file ") + path);
    return result(code);
  }
  if (const int code = rt_restore_check_crc(file)) {
    say((code == 6 ? "Failed to read from file " : "Failed to check CRC for file ") + path);
    return result(code);
  }
  if (flags.full && file.header.kind != backup_full) {
    say("Backup file " + path + " is not full backup.");
    return result(8);
  }
  if (flags.differential && file.header.kind != backup_differential) {
    say("Backup file " + path + " is not differential backup.");
    return result(9);
  }
  // Nothing in the file is trusted before all of it is checked.
  int code = rt_restore_read_layout(file);
  if (code == 0) code = rt_restore_scan_blocks(file, [](size_t, const uint8_t*) {}, db_wait_checks);
  if (code != 0) {
    say("Failed to read database list from backup file " + path);
    return result(code);
  }
  const StringStackMark mark;
  {
    const OnError undo([&] { say("Database restore interrupted."); });
    const Frozen frozen(say);
    Restore restore(flags, path, file, say);
    code = restore.run();
  }
  return result(code);
}

}  // namespace kovra
