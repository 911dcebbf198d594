/*
 * Moves the three 256-byte tables between memory and disk as raw bytes at fixed offsets, with no
 * header and no check of their values. Reading collects them in a local copy and hands that over
 * in one assignment. Writing fills and syncs a temporary file first, and only then renames it to
 * the wanted name.
 */
#include "tools/collation_editor/ce_collation_file.h"

#include "platform/file_io.h"
#include "platform/folders.h"

namespace kovra {

namespace {

constexpr uint64_t kTableBytes = 256;

bool write_tables(int fd, const CollationFileTables& tables) {
  int error = 0;
  // The chain stops at the first failure. The sync comes last so that it covers all three tables:
  // weights at offset 0, upper at 256, lower at 512.
  return platform_file_write_at(fd, 0, tables.weights.data(), kTableBytes, error) &&
         platform_file_write_at(fd, kTableBytes, tables.upper.data(), kTableBytes, error) &&
         platform_file_write_at(fd, 2 * kTableBytes, tables.lower.data(), kTableBytes, error) &&
         platform_file_sync(fd, error);
}

}  // namespace

CollationFileResult ce_read_collation_file(const std::string& path, CollationFileTables& tables) {
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  if (file.fd() < 0) return CollationFileResult::open_failed;
  CollationFileTables read;
  const bool whole = platform_file_read_at(file.fd(), 0, read.weights.data(), kTableBytes, error) &&
                     platform_file_read_at(file.fd(), kTableBytes, read.upper.data(), kTableBytes, error) &&
                     platform_file_read_at(file.fd(), 2 * kTableBytes, read.lower.data(), kTableBytes, error);
  if (!whole) return CollationFileResult::transfer_failed;
  tables = read;
  return CollationFileResult::ok;
}

CollationFileResult ce_write_collation_file(const std::string& path, const CollationFileTables& tables) {
  const std::string temporary = path + ".kovrane-new";
  int error = 0;
  // Declared outside the block because the file object's scope must end before the rename, while
  // the outcome of the write is still needed there.
  bool written = false;
  {
    const ScopedFile file(platform_file_replace(temporary, error));
    if (file.fd() < 0) return CollationFileResult::open_failed;
    written = write_tables(file.fd(), tables);
  }
  if (!written || !platform_file_rename(temporary, path, error)) {
    // Reached after a failed write, sync or rename.
    platform_file_remove(temporary, error);
    return CollationFileResult::transfer_failed;
  }
  // The rename is done: the new file is in place whether or not the folder's entry is
  // durable yet, so a failing folder sync does not make the save a failure.
  platform_folder_sync(platform_path_folder(path), error);
  return CollationFileResult::ok;
}

}  // namespace kovra
