#include "service/ed_extend.h"

#include <string>

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/core/db_exception.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/files/db_struct.h"
#include "platform/error_text.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

constexpr const char* kModule = "ed_extend";

}  // namespace

uint64_t ed_grow_extent(int fd, uint64_t base) {
  uint64_t before = 0;
  int error = 0;
  if (!platform_file_size(fd, before, error)) rt_raise_kind(ek_database, kModule, __LINE__);
  db_struct_write_mb(fd, base);
  // Engines use the MB as soon as its size is in the table: it must be on disk first.
  if (!platform_file_sync(fd, error)) {
    const int sync_error = error;
    platform_file_resize(fd, before, error);
    rt_raise_kind_text(ek_write, __LINE__, kModule, platform_error_text(sync_error));
  }
  return before + kMbBytes;
}

bool ed_extend_database(int database) {
  DatabaseEntry* entry = db_config_entry(database);
  if (!entry) throw exception("Expand request for database " + std::to_string(database) + " outside the table");
  const int k = db_config_growth_extent(entry);
  if (k < 0) {
    // Logged before the answer, so a waiter that sees the failure finds the line.
    log_write_line("Failed to extend database number %d.", database);
    rt_event_raise(ev_ed_failed(database));
    return false;
  }
  DatabaseExtent& extent = db_config_extents(entry)[k];
  uint64_t size = 0;
  try {
    DatabaseFileRow& row = db_config_file_row(db_config_file_table(), database);
    db_config_open_files(row);
    size = ed_grow_extent(row.files[size_t(k)], db_config_extent_base(entry, k));
  } catch (const mexception& e) {
    // A failed write names the system's reason (a full disk, a file size limit).
    const std::string& reason = e.reason();
    log_write_line("Failed to extend database file %s%s%s.", extent.path, reason.empty() ? "" : ": ", reason.c_str());
    rt_event_raise(ev_ed_failed(database));
    return false;
  }
  db_config_set_extent_size(extent, size);
  stat_add(stat_datafile_expand_mb);
  rt_event_raise(ev_ed_done(database));
  return true;
}

}  // namespace kovra
