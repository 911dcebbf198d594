// Filling a new ServerBlock: defaults, paths, collation, locale names and kovra.ini.
#pragma once

#include <cstdio>
#include <string>

#include "engine/storage/shared/db_server_block.h"

namespace kovra {

// Upper limit of ProcessLimit, so that the job table's size cannot overflow.
inline constexpr uint32_t kProcessLimitMax = 1000000;

// The log path that a new block would get from kovra.ini (a valid LogFileName resolved
// against the installation folder, else the default), for programs without a block.
std::string shm_config_log_path();

// Writes the defaults of a new block; paths are made from the installation folder.
void shm_server_block_defaults(ServerBlock& block, const std::string& install_folder);

// Builds a new (zero-filled) block: version tag, defaults and paths, the built-in
// collation, the locale's names, then the settings of kovra.ini (open in `ini`), then
// what derives from them. Out-of-range numbers are clamped with a log line. Throws
// `exception` with message 8 when the configured collation cannot be loaded.
void shm_server_block_build(ServerBlock& block, std::FILE* ini);

}  // namespace kovra
