// The installation folder and an instance's run folder.
#pragma once

#include <string>
#include <vector>

namespace kovra {

// The full path of the running program's file (its links resolved, as the system reports
// it); empty when it cannot be told.
std::string platform_program_path();

// Folder of the running program, or $KOVRA_HOME when set; always ends with "/".
// The INI files and nat/ are read from it and relative settings resolve against it.
const std::string& platform_install_folder();

// The file of the loaded module (program or shared library) that holds `address`, as its
// canonical path (dladdr); empty when no module holds it.
std::string platform_module_path(const void* address);

// The installation folder as a shared library sees it: $KOVRA_HOME when set, else the
// folder of the module that holds `address`; ends with "/" (empty when neither is known).
std::string platform_module_install_folder(const void* address);

// The installation folder as its canonical path (links, "." and ".." resolved, as
// platform_file_canonical_path), ending with "/": the same for every program of one
// installation however it was reached.
const std::string& platform_install_folder_canonical();

// The run folder of an instance: $KOVRA_RUN_DIR, else /tmp/kovra-<uid>/<instance>.
// Created mode 0700 when missing. Returns false (with the reason in `error`) when it
// cannot be made, or is not owned by this user, or is open to others: the lock files
// and sockets inside must not be reachable by anyone else.
bool platform_run_folder(const std::string& instance, std::string& folder, std::string& error);

// The names of the regular files in a folder, in no particular order. False with the
// errno value in `error` when the folder cannot be read.
bool platform_folder_files(const std::string& folder, std::vector<std::string>& names, int& error);

// The names of the Unix domain sockets in a folder, as platform_folder_files.
bool platform_folder_sockets(const std::string& folder, std::vector<std::string>& names, int& error);

// The process's current folder; false when it cannot be told.
bool platform_current_folder(std::string& folder);

// The folder part of a path: "." when it has no '/', "/" for a file in the root.
std::string platform_path_folder(const std::string& path);
// The part of a path after its last '/' (the whole path when it has none).
std::string platform_path_name(const std::string& path);

// Makes the folder's entries (files created, renamed or removed in it) durable.
bool platform_folder_sync(const std::string& folder, int& error);

}  // namespace kovra
