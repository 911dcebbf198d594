// The installation folder and an instance's run folder.
#pragma once

#include <string>

namespace kovra {

// Folder of the running program, or $KOVRA_HOME when set; always ends with "/".
// The INI files and nat/ are read from it and relative settings resolve against it.
const std::string& platform_install_folder();

// The run folder of an instance: $KOVRA_RUN_DIR, else /tmp/kovra-<uid>/<instance>.
// Created mode 0700 when missing. Returns false (with the reason in `error`) when it
// cannot be made, or is not owned by this user, or is open to others: the lock files
// and sockets inside must not be reachable by anyone else.
bool platform_run_folder(const std::string& instance, std::string& folder, std::string& error);

}  // namespace kovra
