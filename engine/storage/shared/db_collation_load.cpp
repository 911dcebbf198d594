/*
 * Fills the collation tables from a locale's file in the installation folder, or from the built-in
 * ones when that file can't be opened, has the wrong size, fails to read or repeats a weight. The
 * caller gets usable tables either way; the result tells which.
 */
#include "engine/storage/shared/db_collation_load.h"

#include "engine/storage/base/db_log.h"
#include "platform/file_io.h"
#include "platform/folders.h"

namespace kovra {

namespace {

bool is_permutation(const uint8_t (&weights)[256]) {
  bool seen[256] = {};
  for (const uint8_t w : weights) {
    // 256 entries without a repeat must use each of the 256 byte values once, so no second pass is
    // needed.
    if (seen[w]) return false;
    seen[w] = true;
  }
  return true;
}

bool read_tables(const std::string& path, CollationTables& tables) {
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  if (file.fd() < 0) return false;
  uint64_t size = 0;
  const bool ok = platform_file_size(file.fd(), size, error) && size == kCollationFileSize &&
                  platform_file_read_at(file.fd(), 0, &tables, sizeof tables, error);
  return ok && is_permutation(tables.weights);
}

}  // namespace

std::string collation_file_path(const std::string& locale) {
  const std::string stem = platform_install_folder() + "nat/" + locale;
  // The lowercase name needs .N to be absent; with neither present, the log names .N.
  if (!platform_file_exists(stem + ".N") && platform_file_exists(stem + ".n")) return stem + ".n";
  return stem + ".N";
}

bool shm_load_collation(const std::string& locale, CollationTables& tables) {
  const std::string path = collation_file_path(locale);
  CollationTables loaded;
  if (read_tables(path, loaded)) {
    tables = loaded;
    return true;
  }
  log_write_line("Failed to load file '%s' as collation definition, will be used default collation.", path.c_str());
  tables = collation_builtin();
  return false;
}

}  // namespace kovra
