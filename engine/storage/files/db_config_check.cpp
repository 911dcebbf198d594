// The start's check of the data files: every database the instance serves can be read
// where its maps say its blocks are, or the start fails naming the file.
#include <cstdio>
#include <memory>

#include "engine/storage/files/db_config_local.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/files/db_struct.h"
#include "platform/error_text.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

const char* type_name(uint16_t type) {
  switch (type) {
    case blk_mb_map: return "the allocation map of its MB";
    case blk_gb_map: return "the map of its GB";
    case blk_directory: return "the global directory";
    default: return "a block";
  }
}

// Empty when block `index` of the MB at `at` in the file is of `type` with a sound
// checksum (0: not computed yet); else what is wrong.
std::string block_problem(int fd, uint64_t at, uint64_t index, uint16_t type) {
  const std::unique_ptr<uint8_t[]> block(new uint8_t[kBlockSize]);
  const uint64_t offset = at + index * kBlockSize;
  int error = 0;
  char text[200];
  if (!platform_file_read_at(fd, offset, block.get(), kBlockSize, error)) {
    std::snprintf(text, sizeof text, "%s at byte %llu cannot be read: %s", type_name(type),
                  static_cast<unsigned long long>(offset), platform_error_text(error).c_str());
    return text;
  }
  const uint32_t stored = db_block_stored_crc(block.get());
  // The type is compared first, then the checksum, where a stored 0 passes without being computed.
  // An allocation map must also list itself: its entry 0 describes block 0 of the MB, which is the
  // map.
  const bool sound = db_block_type(block.get()) == type && (stored == 0 || stored == db_block_crc_of(block.get())) &&
                     (type != blk_mb_map || *db_map_entry(block.get(), 0) == blk_mb_map);
  if (sound) return {};
  // The checksum is computed again for the text even when the type was at fault. If both values
  // agree, or the stored one is 0, the wrong type or the map's entry 0 caused the failure.
  std::snprintf(text, sizeof text, "%s at byte %llu is not there (block type %u, checksum %08x stored, %08x computed)",
                type_name(type), static_cast<unsigned long long>(offset), unsigned(db_block_type(block.get())),
                stored, db_block_crc_of(block.get()));
  return text;
}

// The maps of the MB at file offset `at`, whose database offset is `database_at`.
std::string mb_problem(int fd, uint64_t at, uint64_t database_at) {
  // The place in the database, not in the file, decides which further maps are due. At database
  // offset 0 all three blocks are checked; at offset kGbBytes, even if that is byte 0 of a later
  // extent's file, only the first two are.
  std::string problem = block_problem(fd, at, 0, blk_mb_map);
  if (problem.empty() && database_at % kGbBytes == 0) problem = block_problem(fd, at, 1, blk_gb_map);
  if (problem.empty() && database_at == 0) problem = block_problem(fd, at, 2, blk_directory);
  return problem;
}

// What is wrong with extent k's file; its size goes into `size` once known.
std::string file_problem(const DatabaseEntry* entry, int k, uint64_t& size) {
  const DatabaseExtent& extent = db_config_extents(entry)[k];
  int error = 0;
  // The access asked for is what the database will need, so a file that cannot be written fails
  // here unless its database is read-only.
  const ScopedFile file(platform_file_open(
      extent.path, db_config_readonly(*entry) ? FileAccess::read_only : FileAccess::read_write, error));
  if (file.fd() < 0) return "cannot be opened: " + platform_error_text(error);
  if (!platform_file_is_regular(file.fd())) return "is not a plain file";
  if (!platform_file_size(file.fd(), size, error)) return "cannot be examined: " + platform_error_text(error);
  char text[160];
  if (size % kMbBytes != 0) {
    std::snprintf(text, sizeof text, "holds %llu bytes, not a whole number of MB (it ends %llu bytes into an MB)",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(size % kMbBytes));
    return text;
  }
  const uint64_t base = db_config_extent_base(entry, k);
  // An empty later extent is normal, since the database has yet to grow into it. It has no map to
  // read, so it must return here.
  if (size == 0) return base == 0 ? "is empty: it holds no database" : "";
  std::string problem = mb_problem(file.fd(), 0, base);
  // Only the two ends of the file are read, so the cost does not rise with its size. A 5 MB file
  // with base 10 MB has its last maps at file offset 4 MB, database offset 14 MB.
  if (problem.empty() && size > kMbBytes) problem = mb_problem(file.fd(), size - kMbBytes, base + size - kMbBytes);
  return problem.empty() ? "" : "is damaged: " + problem;
}

}  // namespace

DataFileReport db_config_check_files() {
  DatabaseTable* table = db_config_open();
  DataFileReport report;
  for (uint32_t i = 0; i < table->count; ++i) {
    const DatabaseEntry* entry = db_config_entry(table, int(i));
    const DatabaseExtent* extents = db_config_extents(entry);
    if (!entry->mount) {
      report.notes.push_back(log_write_line("Database %s is not mounted: its data file %s is not served", entry->name,
                                            extents[0].path));
      continue;
    }
    std::vector<uint64_t> sizes(size_t(entry->extent_count), 0);
    bool sound = true;
    // The loop goes on after a fault, so one start names every bad file of the database.
    for (int k = 0; k < entry->extent_count; ++k) {
      const std::string problem = file_problem(entry, k, sizes[size_t(k)]);
      if (problem.empty()) continue;
      report.failures.push_back(
          log_write_line("Data file %s of database %s %s", extents[k].path, entry->name, problem.c_str()));
      sound = false;
    }
    // The size of a file that failed may still be 0 here, and the layout check would then take
    // that extent for a short one.
    if (!sound) continue;
    if (const std::string problem = db_config_layout_problem(entry, sizes); !problem.empty())
      report.failures.push_back(log_write_line("Database %s cannot be served: %s", entry->name, problem.c_str()));
  }
  return report;
}

}  // namespace kovra
