/*
 * Looks up an instance's name and edits INI files as lists of lines, so that comments, blank lines
 * and unrelated sections keep their text and order. Both edits load the whole file, change the
 * list in memory and write it to a temporary file that is then renamed over the old one. Results
 * are error codes, with 0 for success, and a missing file counts as an empty one.
 */
#include "tools/admin/admin_settings.h"

#include <cerrno>

#include "engine/storage/shared/db_instance.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

// The file's lines without their LF (a CR before it is kept: the line is written back as
// it was); a missing file has none.
int read_lines(const std::string& path, std::vector<std::string>& lines) {
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  if (file.fd() < 0) return error == ENOENT ? 0 : error;
  uint64_t size = 0;
  if (!platform_file_size(file.fd(), size, error)) return error;
  std::string bytes(size_t(size), '\0');
  if (size > 0 && !platform_file_read_at(file.fd(), 0, bytes.data(), bytes.size(), error)) return error;
  // "a\nb" gives a and b, and "a\n" gives just a: a closing LF opens no further empty line.
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}

int write_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::string bytes;
  // Every line gets an LF, so a last line that had none gains one.
  for (const std::string& line : lines) bytes += line + "\n";
  const std::string temporary = path + ".new";
  int error = 0;
  {
    const ScopedFile file(platform_file_replace(temporary, error));
    if (file.fd() < 0) return error;
    if (!platform_file_write_at(file.fd(), 0, bytes.data(), bytes.size(), error)) {
      platform_file_remove(temporary, error);
      return error == 0 ? EIO : error;
    }
  }
  // The target changes only here, after the temporary file is written and closed, so a failed
  // write leaves the old settings in place.
  if (!platform_file_rename(temporary, path, error)) {
    // A separate variable, so that the clean-up cannot replace the error of the rename.
    int ignored = 0;
    platform_file_remove(temporary, ignored);
    return error;
  }
  return 0;
}

// The section a line opens, or nothing (false) when the line opens none.
bool opens_section(const std::string& line, std::string& name) {
  name = line;
  util_trim(name);
  if (!name.empty() && name.back() == '\r') name.pop_back();
  return util_section_name(name);
}

std::string key_of(const std::string& line) {
  std::string key, value;
  util_split_key_value(line, key, value);
  return key;
}

}  // namespace

// The file name is appended directly, so the folder must end with a separator. A missing value and
// an empty one both give the empty name.
std::string admin_instance_name(const std::string& folder) {
  std::string value;
  if (!util_ini_value(folder + "kovra.ini", "Server", "InstallName", value) || value.empty()) return "";
  return util_clean_instance_name(value);
}

int admin_ini_set_values(const std::string& path, const std::string& section, const std::vector<IniEntry>& entries) {
  std::vector<std::string> lines;
  if (const int error = read_lines(path, lines); error != 0) return error;
  // New lines end as the file's first line does (CR LF or LF).
  const std::string end = !lines.empty() && lines[0].ends_with('\r') ? "\r" : "";
  std::vector<bool> placed(entries.size(), false);
  size_t section_end = lines.size();  // where new keys go: after the section's last line
  bool found = false;
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (opens_section(lines[i], name)) {
      // With [A], x=1, [B] and a new key for A, the end becomes 2, so the key goes in just before
      // [B]. If no section follows, the end stays at the end of the file.
      if (inside) section_end = i;
      // Only the first section of that name is edited.
      inside = !found && util_same_name(name, section);
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    const std::string key = key_of(lines[i]);
    for (size_t e = 0; e < entries.size(); ++e) {
      if (placed[e] || !util_same_name(key, entries[e].key)) continue;
      // The line takes the entry's spelling of the key but keeps its own line end.
      lines[i] = entries[e].key + "=" + entries[e].value + (lines[i].ends_with('\r') ? "\r" : "");
      placed[e] = true;
      break;
    }
  }
  std::vector<std::string> added;
  if (!found) added.push_back("[" + section + "]" + end);
  for (size_t e = 0; e < entries.size(); ++e)
    if (!placed[e]) added.push_back(entries[e].key + "=" + entries[e].value + end);
  lines.insert(lines.begin() + std::ptrdiff_t(found ? section_end : lines.size()), added.begin(), added.end());
  return write_lines(path, lines);
}

int admin_ini_remove_section(const std::string& path, const std::string& section) {
  std::vector<std::string> lines;
  if (const int error = read_lines(path, lines); error != 0) return error;
  if (lines.empty()) return 0;
  std::vector<std::string> kept;
  bool inside = false;
  for (const std::string& line : lines) {
    std::string name;
    // Unlike the setter, this matches each section of that name, from its header up to the next
    // one.
    if (opens_section(line, name)) inside = util_same_name(name, section);
    if (!inside) kept.push_back(line);
  }
  // Nothing was dropped, so the file is not rewritten.
  return kept.size() == lines.size() ? 0 : write_lines(path, kept);
}

}  // namespace kovra
