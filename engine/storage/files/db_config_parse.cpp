// kovradb.ini: read whole, each section checked once it is complete.
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>

#include "engine/storage/base/db_catalogue.h"
#include "engine/core/db_collation.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/core/db_exception.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/base/db_util_ini.h"
#include "engine/storage/base/db_util_path.h"
#include "platform/folders.h"

namespace kovra {

namespace {

// Limits beyond this many MB are taken as this many: a data file never grows past it.
constexpr uint64_t kLimitMbCap = 2147483647;

bool starts_with_nocase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool equal_nocase(const std::string& text, std::string_view word) {
  return text.size() == word.size() && starts_with_nocase(text, word);
}

bool all_digits(std::string_view text) {
  for (const char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A decimal number; digits beyond what 64 bits hold saturate. Empty text is 0.
uint64_t decimal(std::string_view digits) {
  uint64_t n = 0;
  for (const char c : digits) {
    const uint64_t d = uint64_t(c - '0');
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
  }
  return n;
}

// A size limit in MB as bytes: a decimal prefix, below 1 (or no number) means no limit.
uint64_t limit_bytes(const std::string& value) {
  size_t i = 0;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  if (i > 0 && value[0] == '-') return 0;
  size_t end = i;
  while (end < value.size() && std::isdigit(static_cast<unsigned char>(value[end]))) ++end;
  const uint64_t mb = decimal(std::string_view(value).substr(i, end - i));
  return (mb < kLimitMbCap ? mb : kLimitMbCap) * kMbBytes;
}

std::string checked_name(const std::string& text) {
  if (text.size() > kDatabaseNameLimit) catalogue_throw(23, {int(kDatabaseNameLimit), log_escaped(text)});
  const std::string name = collation_upper(text);
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!(std::isalnum(c) && c < 0x80) && !(i == 0 && c == '%')) catalogue_throw(25, {log_escaped(text)});
  }
  return name;
}

// An absolute path against the installation folder, at most 263 characters.
std::string checked_path(const std::string& value) {
  if (value.size() > kExtentPathLimit) catalogue_throw(24, {int(kExtentPathLimit)});
  std::string path = value.front() == '/' ? value : platform_install_folder() + value;
  util_full_path(platform_install_folder(), path);  // only tidies; an untidy path still works
  if (path.size() > kExtentPathLimit) catalogue_throw(24, {int(kExtentPathLimit)});
  return path;
}

// One section while it is read: extents by number, limits by the number their line names.
struct Section {
  DatabaseConfig database;
  std::map<uint64_t, std::string> paths;       // 0: ROOT
  std::map<uint64_t, std::string> limit_keys;  // the SizeLimit key naming extent n
  std::map<uint64_t, uint64_t> limits;
  uint64_t last_extent = 0;
};

DatabaseConfig close_section(Section& s) {
  if (!s.paths.contains(0)) catalogue_throw(19, {});
  for (const auto& [n, path] : s.paths) s.database.extents.push_back({path, 0});
  for (const auto& [n, bytes] : s.limits) {
    if (n >= s.database.extents.size()) catalogue_throw(21, {log_escaped(s.limit_keys[n])});
    s.database.extents[n].limit = bytes;
  }
  return std::move(s.database);
}

void apply_key(Section& s, const std::string& key, const std::string& value) {
  if (starts_with_nocase(key, "ROOT")) {
    if (s.paths.contains(0)) catalogue_throw(21, {log_escaped(key)});
    if (value.empty()) catalogue_throw(19, {});
    s.paths[0] = checked_path(value);
  } else if (starts_with_nocase(key, "EXTENT")) {
    const std::string_view digits = std::string_view(key).substr(6);
    if (digits.empty() || !all_digits(digits) || decimal(digits) != s.last_extent + 1 || value.empty())
      catalogue_throw(21, {log_escaped(key)});
    s.paths[++s.last_extent] = checked_path(value);
  } else if (starts_with_nocase(key, "SizeLimit")) {
    const std::string_view digits = std::string_view(key).substr(9);
    if (!all_digits(digits)) catalogue_throw(21, {log_escaped(key)});
    const uint64_t n = decimal(digits);  // an extent beyond the section's is refused when it closes
    s.limit_keys[n] = key;
    s.limits[n] = limit_bytes(value);
  } else {
    const bool on = value == "1";
    if (equal_nocase(key, "AutoExpand")) s.database.auto_expand = on;
    else if (equal_nocase(key, "Mount")) s.database.mount = on;
    else if (equal_nocase(key, "Readonly")) s.database.readonly = on;
    else if (equal_nocase(key, "Journal")) s.database.journal = on;
    else if (equal_nocase(key, "AutoCreate")) s.database.auto_create = on;
    else catalogue_throw(22, {log_escaped(key)});
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::vector<DatabaseConfig> db_config_parse(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
  if (!file) throw exception(log_write_line("Cannot open %s file to count db config struct size.", path.c_str()));
  std::vector<DatabaseConfig> databases;
  std::unique_ptr<Section> section;
  std::string line, key, value;
  for (bool at_end = false; !at_end;) {
    util_read_line(file.get(), line, at_end);  // an over-long line counts with its first 1024 characters
    if (at_end) break;
    util_trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (util_section_name(line)) {
      if (section) databases.push_back(close_section(*section));
      section = std::make_unique<Section>();
      section->database.name = checked_name(line);
      for (const DatabaseConfig& d : databases)
        if (d.name == section->database.name)
          throw exception(log_write_line("Database %s is defined twice in file kovradb.ini", d.name.c_str()));
      continue;
    }
    util_split_key_value(line, key, value);
    if (!section) catalogue_throw(22, {log_escaped(key)});
    apply_key(*section, key, value);
  }
  if (section) databases.push_back(close_section(*section));
  if (databases.empty()) catalogue_throw(18, {});
  return databases;
}

}  // namespace kovra
