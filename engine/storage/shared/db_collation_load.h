// Loading a collation from nat/<Locale>.N, for the ServerBlock's tables.
#pragma once

#include <string>

#include "engine/core/db_collation.h"

namespace kovra {

// The path the collation of `locale` is read from: nat/<locale>.N in the installation
// folder, or nat/<locale>.n when only that exists.
std::string collation_file_path(const std::string& locale);

// Loads nat/<locale>.N: exactly 768 bytes whose weights are a permutation (a repeated
// weight would make two different strings one subscript). On failure logs that the
// built-in collation is used, puts the built-in tables in `tables` and returns false.
bool shm_load_collation(const std::string& locale, CollationTables& tables);

}  // namespace kovra
