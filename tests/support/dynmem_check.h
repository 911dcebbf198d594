// The tests' check of a dynamic-memory area's format (engine/storage/shared/db_dynmem).
#pragma once

#include <cstdint>
#include <string>

#include "engine/storage/shared/db_dynmem.h"

namespace kovra {

// What a check counted.
struct DynMemCensus {
  uint32_t used_blocks = 0;
  uint32_t free_blocks = 0;
  uint32_t largest_free = 0;  // payload of the largest free block, 0 when none
};

// Walks the blocks and every list. False with the first fault in `why` when the format
// is broken: bad sizes, flags or footers, neighbouring free blocks, a free block missing
// from its list or listed twice, broken links, a wrong rover or bytes-in-use figure.
bool dynmem_check(const SharedDynMem& mem, std::string& why, DynMemCensus* census = nullptr);

}  // namespace kovra
