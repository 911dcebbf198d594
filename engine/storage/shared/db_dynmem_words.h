// The words of a dynamic-memory area as its blocks and lists lay them out: shared by
// db_dynmem.cpp and the tests' check of the format.
#pragma once

#include <cstdint>

#include "engine/storage/shared/db_dynmem.h"

namespace kovra {

inline uint32_t& dynmem_word(const SharedDynMem& mem, uint32_t offset) {
  return *reinterpret_cast<uint32_t*>(mem.base + offset);
}

inline uint32_t dynmem_payload_of(uint32_t size_word) { return size_word & ~(kDynMemFree | kDynMemPrevFree); }

// List links of a block or sentinel whose size word is at `node`.
inline uint32_t& dynmem_next_of(const SharedDynMem& mem, uint32_t node) { return dynmem_word(mem, node + 4); }
inline uint32_t& dynmem_prev_of(const SharedDynMem& mem, uint32_t node) { return dynmem_word(mem, node + 8); }

// The sentinel of the small list of blocks with `payload` bytes.
inline uint32_t dynmem_small_sentinel(const SharedDynMem& mem, uint32_t payload) {
  return mem.header->heads + 2 * payload - 12;
}

}  // namespace kovra
