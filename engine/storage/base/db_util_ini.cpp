#include "engine/storage/base/db_util_ini.h"

#include <algorithm>
#include <memory>

namespace kovra {
namespace {

constexpr size_t kMaxLine = 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_name(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

bool util_read_line(std::FILE* file, std::string& line, bool& at_end) {
  line.clear();
  at_end = false;
  int c = std::getc(file);
  if (c == EOF) {
    at_end = true;
    return false;
  }
  // One char more than the limit is kept so that a CR before the LF does not count.
  bool too_long = false;
  for (; c != EOF && c != '\n'; c = std::getc(file)) {
    if (line.size() <= kMaxLine) {
      line.push_back(char(c));
    } else {
      too_long = true;
    }
  }
  if (c == '\n' && !too_long && !line.empty() && line.back() == '\r') line.pop_back();
  if (too_long || line.size() > kMaxLine) {
    line.resize(kMaxLine);
    return false;
  }
  return true;
}

void util_trim(std::string& text) {
  const auto first = std::find_if_not(text.begin(), text.end(), is_blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_blank).base();
  text = first < last ? std::string(first, last) : std::string();
}

bool util_section_name(std::string& text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  text = text.substr(1, text.size() - 2);
  return true;
}

void util_split_key_value(const std::string& line, std::string& key, std::string& value) {
  const size_t equals = line.find('=');
  key = line.substr(0, std::min(equals, kMaxLine));
  value = equals == std::string::npos ? std::string() : line.substr(equals + 1, kMaxLine);
  util_trim(key);
  util_trim(value);
}

bool util_ini_value(const std::string& path, const std::string& section, const std::string& key,
                    std::string& value) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"),
                                                             &std::fclose);
  if (!file) return false;

  bool in_section = false;
  bool found = false;
  std::string line;
  bool at_end = false;
  while (true) {
    const bool whole = util_read_line(file.get(), line, at_end);
    if (at_end) break;
    if (!whole) continue;
    util_trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (util_section_name(line)) {
      in_section = same_name(line, section);
    } else if (in_section) {
      std::string name;
      std::string text;
      util_split_key_value(line, name, text);
      if (same_name(name, key)) {
        value = std::move(text);
        found = true;
      }
    }
  }
  return found;
}

}  // namespace kovra
