// The -init file work: AutoCreate databases get new data files, missing files of
// mounted databases are reported.
#include "engine/core/rt_error.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/error_text.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

// The ROOT becomes a new 1 MB database; a further extent an empty file the database
// grows into. Every extent is made new, so none keeps blocks the new maps do not know.
void recreate(const DatabaseEntry* entry, int extent) {
  const char* path = db_config_extents(entry)[extent].path;
  int error = 0;
  if (platform_file_exists(path) && !platform_file_remove(path, error)) {
    log_write_line("Create file '%s' failed: %s.", path, platform_error_text(error).c_str());
    return;
  }
  if (!platform_file_make_folders(path, error)) {
    log_write_line("Failed to create directories for %s, reason: %s", path, platform_error_text(error).c_str());
    return;
  }
  try {
    db_struct_create_file(path, extent == 0 ? 1 : 0, db_config_extent_base(entry, extent));
  } catch (const mexception&) {
    log_write_line("Create file '%s' failed: %s.", path, rt_error_state().zerror.c_str());
  } catch (const std::exception&) {
    log_write_line("Create file '%s' failed.", path);
  }
}

void create_files() {
  DatabaseFileTable& files = db_config_file_table();
  for (int i = 0; i < db_config_database_count(); ++i) {
    const DatabaseEntry* entry = db_config_entry(i);
    if (entry->auto_create) {
      // This process's descriptors would still reach the old files.
      for (int& fd : db_config_file_row(files, i).files) {
        platform_file_close(fd);
        fd = -1;
      }
      for (int k = 0; k < entry->extent_count; ++k) recreate(entry, k);
    }
    if (!entry->mount) continue;
    for (int k = 0; k < entry->extent_count; ++k) {
      const char* path = db_config_extents(entry)[k].path;
      if (!platform_file_exists(path)) log_write_line("Data file '%s' for '%s' does not exist.", path, entry->name);
    }
  }
}

}  // namespace

void db_create_files() {
  DatabaseTable* table = db_config_open();
  try {
    create_files();
  } catch (...) {
    db_config_read_file_sizes(table);
    throw;
  }
  db_config_read_file_sizes(table);
}

}  // namespace kovra
