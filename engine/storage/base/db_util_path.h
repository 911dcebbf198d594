// Path helpers shared by every program: joining, resolving, name checks.
#pragma once

#include <string>

namespace kovra {

// folder + '/' + name; no '/' is added when the folder is empty or already ends with one.
std::string util_join_path(const std::string& folder, const std::string& name);

// Resolves `path` in place against `base_folder` (expected absolute): a rooted path stays
// rooted, empty and "." components go, ".." removes the one before it (never above the
// root), a trailing '/' goes. A path of 254 or more chars is kept as it is. Returns false,
// with the path unchanged, when the result would be longer than 254 chars.
bool util_full_path(const std::string& base_folder, std::string& path);

// False when the name holds * ? " < > |, a control character, or is 256 chars or longer.
bool util_check_file_name(const std::string& name);


}  // namespace kovra
