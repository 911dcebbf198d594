/*
 * Finds kwa.ini in the program's folder and looks up sections and keys in it. KwaSettings holds
 * only the path, so each look-up goes through the ini helpers.
 */
#include "webgateway/wa_settings.h"

#include <cstdlib>

#include "platform/folders.h"

namespace kovra {

std::string SettingsFileName() {
  const std::string program = platform_program_path();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, leaving plain "kwa.ini".
  return program.substr(0, program.rfind('/') + 1) + "kwa.ini";
}

std::string KwaSettings::ReadString(const std::string& section, const std::string& key) const {
  for (const IniEntry& entry : SectionEntries(section)) {
    if (util_same_name(entry.key, key)) return entry.value;
  }
  return {};
}

std::string FindSettingsSection(const KwaSettings& settings, std::string_view directory) {
  std::string found;
  for (const std::string& name : settings.Sections()) {
    // For "/app/x/", a section "/app/" replaces "/".
    if (name.size() > found.size() && name.size() <= directory.size() &&
        util_same_name(name, directory.substr(0, name.size()))) {
      found = name;
    }
  }
  return found;
}

long settings_text_to_long(std::string_view text) { return std::strtol(std::string(text).c_str(), nullptr, 10); }

}  // namespace kovra
