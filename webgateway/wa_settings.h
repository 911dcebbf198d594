// kwa.ini beside the gateway: sections named by request-directory prefixes (Host,
// Address, Port, Database), "::" (ConnectLimit, ShowCGI, ShowProcess) and "[:CGI:]",
// whose keys name further environment variables. Where a section or a key appears
// twice, the first one counts; names compare without regard to ASCII case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/base/db_util_ini.h"

namespace kovra {

// The folder of the program's own file followed by "kwa.ini". KOVRA_HOME does not count:
// a web server passes no such variable.
std::string SettingsFileName();

class KwaSettings {
 public:
  explicit KwaSettings(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // The section names in file order.
  std::vector<std::string> Sections() const { return util_ini_sections(path_); }
  // A section's keys with their values, in file order.
  std::vector<IniEntry> SectionEntries(const std::string& section) const {
    return util_ini_section_entries(path_, section);
  }
  // A key's value; empty when the key or the file is missing.
  std::string ReadString(const std::string& section, const std::string& key) const;

 private:
  std::string path_;
};

// The longest section name that is a prefix of `directory` without regard to case (the
// first in the file among names of equal length); empty when none is.
std::string FindSettingsSection(const KwaSettings& settings, std::string_view directory);

// A settings number: optional blanks and sign, then the leading digits; 0 when there are
// none.
long settings_text_to_long(std::string_view text);

}  // namespace kovra
