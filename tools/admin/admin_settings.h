// The INI files of the administration programs: the instance they serve, and the
// sections they write (kovrapc.ini's Performance and Counter Texts).
#pragma once

#include <string>
#include <vector>

#include "engine/storage/base/db_util_ini.h"

namespace kovra {

// `InstallName` of section Server of `folder`kovra.ini, cleaned as the service cleans it
// (util_clean_instance_name); empty when the file, the key or its value is missing.
std::string admin_instance_name(const std::string& folder);

// Sets the keys of one section: a key already in the section gets its first line
// replaced, a new one is added at the section's end; a missing section is added at the
// end of the file, a missing file is made (mode 0600). Every other line stays as it was.
// The file is written beside and renamed over the old one. 0, or the errno value of the
// failed step.
int admin_ini_set_values(const std::string& path, const std::string& section, const std::vector<IniEntry>& entries);

// Removes a section (every appearance of it) with its lines; a missing file or section is
// no failure. 0, or the errno value of the failed step.
int admin_ini_remove_section(const std::string& path, const std::string& section);

}  // namespace kovra
