#include "engine/core/db_collation.h"

#include <array>
#include <cstring>

#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/file_io.h"
#include "platform/folders.h"

namespace kovra {

namespace {

CollationTables make_builtin() {
  CollationTables t{};
  for (int c = 0; c < 256; ++c) {
    t.weights[c] = uint8_t(c);
    t.upper[c] = uint8_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    t.lower[c] = uint8_t(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}

bool is_permutation(const uint8_t (&weights)[256]) {
  bool seen[256] = {};
  for (const uint8_t w : weights) {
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

const uint8_t* builtin_inverse_weights() {
  static const auto inverse = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[collation_builtin().weights[c]] = uint8_t(c);
    return t;
  }();
  return inverse.data();
}

}  // namespace

const CollationTables& collation_builtin() {
  static const CollationTables builtin = make_builtin();
  return builtin;
}

std::string collation_file_path(const std::string& locale) {
  const std::string stem = platform_install_folder() + "nat/" + locale;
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

ActiveCollation collation_active() {
  if (const ServerBlock* block = shm_server_block_held())
    return {block->weights, block->inverse_weights, block->upper, block->lower};
  const CollationTables& builtin = collation_builtin();
  return {builtin.weights, builtin_inverse_weights(), builtin.upper, builtin.lower};
}

void collation_upper(const char* in, size_t n, char* out) {
  const uint8_t* upper = collation_active().upper;
  for (size_t i = 0; i < n; ++i) out[i] = char(upper[uint8_t(in[i])]);
}

std::string collation_upper(std::string_view text) {
  std::string out(text.size(), '\0');
  collation_upper(text.data(), text.size(), out.data());
  return out;
}

}  // namespace kovra
