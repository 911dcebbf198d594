// User and group accounts, for the service unit that runs as the owner of the
// installation.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

// The name of a user id; the decimal id for one without a name.
std::string platform_user_name(uint32_t uid);

// The uid of a user name, or of a decimal uid as it stands; false for a name the system
// does not know.
bool platform_user_id(const std::string& name, uint32_t& uid);

// This process's effective uid (no program of this system changes it: read once).
uint32_t platform_own_user_id();

// The name of this process's effective user (the decimal id when it has none).
std::string platform_own_user_name();

// The names of the user and group that own `path`; the decimal id stands in for an id
// without a name. False when the path cannot be examined.
bool platform_path_owner(const std::string& path, std::string& user, std::string& group);

}  // namespace kovra
