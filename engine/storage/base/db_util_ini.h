// The one reader of INI lines behind every INI file of the system.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// Reads one line up to LF; a CR right before the LF is dropped. A line longer than 1024
// chars is consumed through its LF and gives false with its first 1024 chars in `line`,
// so the caller may skip it. When the file ends before any char of the line, `at_end`
// is set and the result is false with `line` empty. The file is read without the stream's
// lock, a char at a time: it must be the calling thread's alone while it reads.
bool util_read_line(std::FILE* file, std::string& line, bool& at_end);

// Whether two names are the same without regard to ASCII case.
bool util_same_name(std::string_view a, std::string_view b);

// Removes leading and trailing blanks (space, tab).
void util_trim(std::string& text);

// True for "[...]" of at least 3 chars; the brackets are then removed in place, the
// inner text kept as it is.
bool util_section_name(std::string& text);

// Splits at the first '=' into key and value (each cut to 1024 chars, then trimmed).
// Without '=' the whole line is the key and the value is empty.
void util_split_key_value(const std::string& line, std::string& key, std::string& value);

// Looks up `key` in `section` of an INI file; names compare without regard to ASCII case
// and the key's last occurrence in the section wins. Lines starting with ';' or '#',
// over-long lines and keys before the first section are ignored. False, with `value`
// untouched, when the file or the key is missing.
bool util_ini_value(const std::string& path, const std::string& section, const std::string& key,
                    std::string& value);

// One key of a section listing, as the file has it (trimmed).
struct IniEntry {
  std::string key;
  std::string value;
};

// The listings read the file in one pass with the same line rules, but where a section
// or a key appears twice the first one counts. Names compare without regard to ASCII
// case. A missing file lists nothing.

// The section names in file order, each once.
std::vector<std::string> util_ini_sections(const std::string& path);

// The keys of `section` with their values in file order, each key once with its first
// value; only the section's first appearance is read.
std::vector<IniEntry> util_ini_section_entries(const std::string& path, const std::string& section);

}  // namespace kovra
