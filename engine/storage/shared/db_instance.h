// The instance this process belongs to.
#pragma once

#include <string>

namespace kovra {

// `InstallName` of section Server of kovra.ini in the installation folder: at most 31
// characters, every one that is not a letter or digit replaced by "M". Read once per
// process. Missing or empty: `exception` with message 1 (reported on standard error).
const std::string& util_instance_name();

// Makes an InstallName value into an instance name as above.
std::string util_clean_instance_name(std::string_view value);

}  // namespace kovra
