// The instance this process belongs to.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

// The instance name, read once per process: `InstallName` of section Server of kovra.ini
// in the installation folder, at most 31 characters, every one that is not a letter or
// digit replaced by "M". Without an InstallName line the name is the installation's own
// (util_default_instance_name of this user and the canonical installation folder), so
// that two installations never meet by accident. A kovra.ini that is missing, or an
// InstallName line with an empty value: `exception` with message 1 (reported on
// standard error).
const std::string& util_instance_name();

// Makes an InstallName value into an instance name as above (db_instance_clean.cpp, a
// module of its own that the performance-counter library links too).
std::string util_clean_instance_name(std::string_view value);
// Whether an instance name keeps the character: an ASCII letter or digit.
bool util_instance_name_char(char c);

// The name of an installation without InstallName: "K", the letters and digits of the
// user's name (at most 12), and 8 hexadecimal digits of the MD5 of the canonical
// installation folder. For example "Kalice3F09A1C2".
std::string util_default_instance_name(std::string_view user, std::string_view canonical_folder);

}  // namespace kovra
