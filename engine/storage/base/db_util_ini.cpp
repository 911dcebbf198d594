/*
 * Reads INI files line by line to find one key's value, list the sections or list one section's
 * entries. Each query opens the file anew and hands util_ini_walk two callbacks: the walk reads,
 * trims and classifies the lines, while the callbacks keep the state, such as whether the wanted
 * section is the current one. Nothing is cached between calls. A file that cannot be opened gives
 * the same result as one without the key or section.
 */
#include "engine/storage/base/db_util_ini.h"

#include <algorithm>
#include <memory>

namespace kovra {
namespace {

constexpr size_t kMaxLine = 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

bool util_same_name(std::string_view a, std::string_view b) {
  // The form with both ends compares the lengths too, so a name never equals a mere prefix of
  // another.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool util_read_line(std::FILE* file, std::string& line, bool& at_end) {
  line.clear();
  at_end = false;
  // The first char is read ahead of the loop to tell the end of the file from an empty line, which
  // gives true with `line` empty.
  int c = getc_unlocked(file);
  if (c == EOF) {
    at_end = true;
    return false;
  }
  // One char more than the limit is kept so that a CR before the LF does not count.
  bool too_long = false;
  for (; c != EOF && c != '\n'; c = getc_unlocked(file)) {
    // With 1024 chars, CR and LF, 1025 chars are stored, the CR goes and the line passes; 1025
    // chars without a CR fail below. Further chars are read but not stored, so the next call
    // starts at the next line.
    if (line.size() <= kMaxLine) {
      line.push_back(char(c));
    } else {
      too_long = true;
    }
  }
  // A last line that ends with the file instead of an LF keeps its CR.
  if (c == '\n' && !too_long && !line.empty() && line.back() == '\r') line.pop_back();
  if (too_long || line.size() > kMaxLine) {
    line.resize(kMaxLine);
    return false;
  }
  return true;
}

void util_trim(std::string& text) {
  const auto first = std::find_if_not(text.begin(), text.end(), is_blank);
  // For a text of blanks alone, `first` is the end and `last` the beginning, so the comparison
  // below yields an empty string.
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_blank).base();
  text = first < last ? std::string(first, last) : std::string();
}

bool util_section_name(std::string& text) {
  // A refused text stays unchanged; util_ini_walk relies on this when it goes on to split the same
  // line as a key.
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  text = text.substr(1, text.size() - 2);
  return true;
}

void util_split_key_value(const std::string& line, std::string& key, std::string& value) {
  const size_t equals = line.find('=');
  // Without '=' `equals` is npos, the largest size_t, so the minimum is the limit. "a = b = c"
  // gives key "a" and value "b = c".
  key = line.substr(0, std::min(equals, kMaxLine));
  value = equals == std::string::npos ? std::string() : line.substr(equals + 1, kMaxLine);
  util_trim(key);
  util_trim(value);
}

namespace {

using IniFile = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

IniFile open_ini(const std::string& path) { return IniFile(std::fopen(path.c_str(), "re"), &std::fclose); }

// Calls `on_section` (name) for each section header and `on_entry` (key, value) for each
// key line after the first header, skipping comments, blank and over-long lines.
template <typename OnSection, typename OnEntry>
void util_ini_walk(std::FILE* file, OnSection on_section, OnEntry on_entry) {
  bool after_header = false;
  std::string line;
  bool at_end = false;
  while (true) {
    const bool whole = util_read_line(file, line, at_end);
    // Tested before `whole`, since an over-long line gives false as well but must not stop the
    // walk.
    if (at_end) break;
    if (!whole) continue;
    util_trim(line);
    // The line is trimmed by now, so an indented ';' or '#' also starts a comment.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (util_section_name(line)) {
      after_header = true;
      on_section(line);
    } else if (after_header) {
      std::string key;
      std::string value;
      util_split_key_value(line, key, value);
      on_entry(key, value);
    }
  }
}

}  // namespace

bool util_ini_value(const std::string& path, const std::string& section, const std::string& key,
                    std::string& value) {
  const IniFile file = open_ini(path);
  if (!file) return false;
  bool in_section = false;
  bool found = false;
  util_ini_walk(
      file.get(), [&](const std::string& name) { in_section = util_same_name(name, section); },
      [&](std::string& name, std::string& text) {
        if (in_section && util_same_name(name, key)) {
          // The walk goes on after a match, so a later one overwrites it, also in a repeated
          // section. The text may be moved out because the walk makes new strings for each entry.
          value = std::move(text);
          found = true;
        }
      });
  return found;
}

std::vector<std::string> util_ini_sections(const std::string& path) {
  std::vector<std::string> sections;
  const IniFile file = open_ini(path);
  if (!file) return sections;
  util_ini_walk(
      file.get(),
      [&](const std::string& name) {
        const bool seen = std::any_of(sections.begin(), sections.end(),
                                      [&](const std::string& s) { return util_same_name(s, name); });
        // The first spelling is the one listed; a later header differing only in case adds
        // nothing.
        if (!seen) sections.push_back(name);
      },
      [](std::string&, std::string&) {});
  return sections;
}

std::vector<IniEntry> util_ini_section_entries(const std::string& path, const std::string& section) {
  std::vector<IniEntry> entries;
  const IniFile file = open_ini(path);
  if (!file) return entries;
  enum { before, inside, after } where = before;
  util_ini_walk(
      file.get(),
      [&](const std::string& name) {
        // This test must come first: in the other order the wanted header would set `inside` and
        // at once turn it into `after`. A second header of the same name also ends the listing, as
        // nothing leads back from `after`.
        if (where == inside) where = after;
        if (where == before && util_same_name(name, section)) where = inside;
      },
      [&](std::string& key, std::string& value) {
        if (where != inside) return;
        const bool seen = std::any_of(entries.begin(), entries.end(),
                                      [&](const IniEntry& e) { return util_same_name(e.key, key); });
        if (!seen) entries.push_back({std::move(key), std::move(value)});
      });
  return entries;
}

}  // namespace kovra
