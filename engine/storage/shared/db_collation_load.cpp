#include "engine/storage/shared/db_collation_load.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_util_file.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/folders.h"

namespace kovra {

namespace {

bool is_permutation(const uint8_t (&weights)[256]) {
  bool seen[256] = {};
  for (const uint8_t w : weights) {
    if (seen[w]) return false;
    seen[w] = true;
  }
  return true;
}

bool read_tables(const std::string& path, CollationTables& tables) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int64_t size = 0;
  int error = 0;
  const bool ok = util_file_size(fd, size, error) && size == int64_t(kCollationFileSize) &&
                  util_read_file(fd, sizeof tables, &tables);
  close(fd);
  return ok && is_permutation(tables.weights);
}

}  // namespace

std::string collation_file_path(const std::string& locale) {
  const std::string stem = platform_install_folder() + "nat/" + locale;
  if (!util_file_exists(stem + ".N") && util_file_exists(stem + ".n")) return stem + ".n";
  return stem + ".N";
}

bool shm_load_collation(const std::string& locale, CollationTables& tables) {
  const std::string path = collation_file_path(locale);
  CollationTables loaded;
  if (read_tables(path, loaded)) {
    tables = loaded;
    return true;
  }
  log_write("%s: Failed to load file '%s' as collation definition, will be used default collation.\r\n",
            util_log_time_stamp().c_str(), path.c_str());
  tables = collation_builtin();
  return false;
}

}  // namespace kovra
