/*
 * Checks a dynamic-memory area by comparing two views of it: the blocks in address order and the
 * circular free lists. The header is checked first, since the block walk takes the area's end from
 * it. That walk then records the free blocks in a map from offset to payload, and the list walks
 * erase what they meet, so an entry left at the end is a free block in no list. The first fault
 * stops the check with its text in `why`.
 */
#include "tests/support/dynmem_check.h"

#include <algorithm>
#include <unordered_map>

#include "engine/storage/shared/db_dynmem_words.h"

namespace kovra {

namespace {

std::string at(const char* what, uint32_t offset) { return std::string(what) + " at " + std::to_string(offset); }

// Walks the blocks from the first to the end word; fills `free_blocks` with each free
// block's payload by offset.
bool check_blocks(const SharedDynMem& mem, std::unordered_map<uint32_t, uint32_t>& free_blocks,
                  DynMemCensus& census, std::string& why) {
  // The last 4 bytes are the end word, which has no payload: in an area of 4096 bytes the blocks
  // must stop exactly at 4092.
  const uint32_t end = mem.header->size - 4;
  uint64_t in_use = 0;
  bool prev_free = false;
  uint32_t block = kDynMemFirstBlock;
  while (block < end) {
    const uint32_t size_word = dynmem_word(mem, block);
    const uint32_t payload = dynmem_payload_of(size_word);
    const bool free = size_word & kDynMemFree;
    // The sum is taken in 64 bits, so a huge payload cannot wrap round and pass as one that fits.
    if (payload < kDynMemMinPayload || uint64_t(block) + 4 + payload > end) {
      why = at("bad block size", block);
      return false;
    }
    if (bool(size_word & kDynMemPrevFree) != prev_free) {
      why = at("previous-free bit disagrees", block);
      return false;
    }
    if (free && prev_free) {
      why = at("two free blocks side by side", block);
      return false;
    }
    if (free) {
      // A free block repeats its length in the last 4 bytes of its payload: at offset 100 with
      // payload 24, the word at 124 must be 28, and the next block starts at 128.
      if (dynmem_word(mem, block + payload) != payload + 4) {
        why = at("bad footer", block);
        return false;
      }
      free_blocks[block] = payload;
      ++census.free_blocks;
      census.largest_free = std::max(census.largest_free, payload);
    } else {
      // A used block counts with its 4-byte size word; free blocks add nothing.
      in_use += payload + 4;
      ++census.used_blocks;
    }
    prev_free = free;
    block += 4 + payload;
  }
  if (block != end) {
    why = at("blocks overrun the end word", block);
    return false;
  }
  if (dynmem_word(mem, end) != (prev_free ? kDynMemPrevFree : 0)) {
    why = "end word disagrees with the last block";
    return false;
  }
  if (in_use != mem.header->in_use) {
    why = "bytes in use " + std::to_string(mem.header->in_use) + ", blocks say " + std::to_string(in_use);
    return false;
  }
  return true;
}

// Walks one circular list; every member must be a free block not yet seen whose
// payload `fits`.
template <typename Fits>
bool check_list(const SharedDynMem& mem, uint32_t sentinel, Fits fits,
                std::unordered_map<uint32_t, uint32_t>& unlisted, std::string& why) {
  // Links are read only from the sentinel and from blocks found in the map. Erasing each visited
  // node also ends the loop on a wrong cycle, as the second visit finds nothing. An empty list is
  // a sentinel linked to itself both ways.
  uint32_t prev = sentinel;
  for (uint32_t node = dynmem_next_of(mem, sentinel); node != sentinel; node = dynmem_next_of(mem, node)) {
    const auto found = unlisted.find(node);
    if (found == unlisted.end()) {
      why = at("list reaches a block that is not free or is listed twice", node);
      return false;
    }
    if (!fits(found->second)) {
      why = at("block in the wrong list", node);
      return false;
    }
    if (dynmem_prev_of(mem, node) != prev) {
      why = at("bad previous link", node);
      return false;
    }
    unlisted.erase(found);
    prev = node;
  }
  if (dynmem_prev_of(mem, sentinel) != prev) {
    why = at("bad previous link of sentinel", sentinel);
    return false;
  }
  return true;
}

bool check_header(const SharedDynMem& mem, std::string& why) {
  const DynMemHeader& h = *mem.header;
  if (h.size < kDynMemMinArea || h.size % 4 != 0 || h.heads != kDynMemHeads || h.large_size != 1 ||
      h.reserved != 0 || h.heads_size != kDynMemHeadsSize) {
    why = "bad header";
    return false;
  }
  const uint32_t scan_end = dynmem_small_sentinel(mem, kDynMemLargePayload);
  if (dynmem_next_of(mem, scan_end) != uint32_t(kNullOffset) || dynmem_prev_of(mem, scan_end) != uint32_t(kNullOffset)) {
    why = "heads do not end with the null offset";
    return false;
  }
  return true;
}

}  // namespace

bool dynmem_check(const SharedDynMem& mem, std::string& why, DynMemCensus* census) {
  DynMemCensus counted;
  std::unordered_map<uint32_t, uint32_t> unlisted;
  if (!check_header(mem, why) || !check_blocks(mem, unlisted, counted, why)) return false;
  const uint32_t rover = mem.header->rover;
  // The rover may rest on the large list's sentinel or on a large free block. This must be decided
  // before the list walks empty the map; they then prove that the block is really linked.
  bool rover_listed = rover == kDynMemLargeSentinel;
  for (const auto& [block, payload] : unlisted) {
    if (block == rover) rover_listed = payload >= kDynMemLargePayload;
  }
  if (!rover_listed) {
    why = at("rover is not in the large list", rover);
    return false;
  }
  for (uint32_t d = kDynMemMinPayload; d < kDynMemLargePayload; d += 4) {
    if (!check_list(mem, dynmem_small_sentinel(mem, d), [d](uint32_t p) { return p == d; }, unlisted, why)) {
      return false;
    }
  }
  const auto large = [](uint32_t p) { return p >= kDynMemLargePayload; };
  if (!check_list(mem, kDynMemLargeSentinel, large, unlisted, why)) return false;
  if (!unlisted.empty()) {
    why = at("free block in no list", unlisted.begin()->first);
    return false;
  }
  // The caller's census is written only on success and keeps its old values after a fault.
  if (census) *census = counted;
  return true;
}

}  // namespace kovra
