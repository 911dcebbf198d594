// The -init file work: AutoCreate databases get new data files, missing files of
// mounted databases are reported.
#include <memory>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/error_text.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

bool holds_globals(uint8_t type) { return type == blk_pointer || type == blk_data || type == blk_long_value; }

// The blocks of globals (pointer, data and long-value blocks) that the MB maps of the
// database's files mark in use: what making it anew throws away. A file or map that
// cannot be read counts nothing.
uint64_t global_blocks(const DatabaseEntry* entry) {
  const std::unique_ptr<uint8_t[]> map(new uint8_t[kBlockSize]);
  uint64_t count = 0;
  for (int k = 0; k < entry->extent_count; ++k) {
    int error = 0;
    const ScopedFile file(platform_file_open(db_config_extents(entry)[k].path, FileAccess::read_only, error));
    uint64_t size = 0;
    if (file.fd() < 0 || !platform_file_size(file.fd(), size, error)) continue;
    for (uint64_t at = 0; at + kMbBytes <= size; at += kMbBytes) {
      if (!platform_file_read_at(file.fd(), at, map.get(), kBlockSize, error)) break;
      if (db_block_type(map.get()) != blk_mb_map) continue;
      for (size_t j = 1; j < kBlocksPerMb; ++j) count += holds_globals(db_map_entry(map.get(), j)[0]) ? 1 : 0;
    }
  }
  return count;
}

// The ROOT becomes a new 1 MB database; a further extent an empty file the database
// grows into. Every extent is made new, so none keeps blocks the new maps do not know.
// False, logged, when the file could not be made.
bool recreate(const DatabaseEntry* entry, int extent) {
  const char* path = db_config_extents(entry)[extent].path;
  int error = 0;
  if (platform_file_exists(path) && !platform_file_remove(path, error)) {
    log_write_line("Create file '%s' failed: %s.", path, platform_error_text(error).c_str());
    return false;
  }
  if (!platform_file_make_folders(path, error)) {
    log_write_line("Failed to create directories for %s, reason: %s", path, platform_error_text(error).c_str());
    return false;
  }
  try {
    db_struct_create_file(path, extent == 0 ? 1 : 0, db_config_extent_base(entry, extent));
    return true;
  } catch (const mexception& e) {
    log_write_line("Create file '%s' failed: %s.", path, e.what());
  } catch (const std::exception&) {
    log_write_line("Create file '%s' failed.", path);
  }
  return false;
}

// An AutoCreate database is made anew at every start, as TEMP must be. One that held
// globals is named in the log (and in what is returned), so that a user who left
// AutoCreate on a database of real data sees where it went.
void make_anew(int database, std::vector<std::string>& remade) {
  const DatabaseEntry* entry = db_config_entry(database);
  const uint64_t held = global_blocks(entry);
  // This process's descriptors would still reach the old files.
  for (int& fd : db_config_file_row(db_config_file_table(), database).files) {
    platform_file_close(fd);
    fd = -1;
  }
  bool made = true;
  for (int k = 0; k < entry->extent_count; ++k) made = recreate(entry, k) && made;
  if (made && held > 0)
    remade.push_back(log_write_line("Database %s was made anew (AutoCreate): its data file held %llu blocks",
                                    entry->name, static_cast<unsigned long long>(held)));
}

void create_files(std::vector<std::string>& remade) {
  for (int i = 0; i < db_config_database_count(); ++i) {
    const DatabaseEntry* entry = db_config_entry(i);
    if (entry->auto_create) make_anew(i, remade);
    if (!entry->mount) continue;
    for (int k = 0; k < entry->extent_count; ++k) {
      const char* path = db_config_extents(entry)[k].path;
      if (!platform_file_exists(path)) log_write_line("Data file '%s' for '%s' does not exist.", path, entry->name);
    }
  }
}

}  // namespace

std::vector<std::string> db_create_files() {
  DatabaseTable* table = db_config_open();
  std::vector<std::string> remade;
  {
    const OnError undo([&] { db_config_read_file_sizes(table); });
    create_files(remade);
  }
  db_config_read_file_sizes(table);
  return remade;
}

}  // namespace kovra
