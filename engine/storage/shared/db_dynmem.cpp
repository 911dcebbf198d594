#include "engine/storage/shared/db_dynmem.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "engine/storage/shared/db_key_tree.h"

namespace kovra {

namespace {

// The rover's size word during a large search: at least every request, so the walk
// stops when it comes round to where it started.
constexpr uint32_t kRoverMark = 0xFFFFFFFD;
constexpr uint32_t kNoBlock = 0;   // offset 0 is the header, never a block

uint32_t& word(const SharedDynMem& mem, uint32_t offset) {
  return *reinterpret_cast<uint32_t*>(mem.base + offset);
}

uint32_t payload_of(uint32_t size_word) { return size_word & ~(kDynMemFree | kDynMemPrevFree); }

// List links of a block or sentinel whose size word is at `node`.
uint32_t& next_of(const SharedDynMem& mem, uint32_t node) { return word(mem, node + 4); }
uint32_t& prev_of(const SharedDynMem& mem, uint32_t node) { return word(mem, node + 8); }

uint32_t small_sentinel(const SharedDynMem& mem, uint32_t payload) {
  return mem.header->heads + 2 * payload - 12;
}

void list_insert_after(const SharedDynMem& mem, uint32_t node, uint32_t block) {
  const uint32_t next = next_of(mem, node);
  next_of(mem, block) = next;
  prev_of(mem, block) = node;
  prev_of(mem, next) = block;
  next_of(mem, node) = block;
}

void list_unlink(const SharedDynMem& mem, uint32_t block) {
  const uint32_t next = next_of(mem, block);
  const uint32_t prev = prev_of(mem, block);
  next_of(mem, prev) = next;
  prev_of(mem, next) = prev;
  if (mem.header->rover == block) mem.header->rover = next;
}

// Lets the block after a free block find it, and puts it in its list.
void file_free_block(const SharedDynMem& mem, uint32_t block, uint32_t payload) {
  word(mem, block) = payload | kDynMemFree;
  word(mem, block + payload) = payload + 4;
  word(mem, block + 4 + payload) |= kDynMemPrevFree;
  if (payload < kDynMemLargePayload) {
    list_insert_after(mem, small_sentinel(mem, payload), block);
  } else {
    list_insert_after(mem, next_of(mem, mem.header->rover), block);
  }
}

uint32_t choose_small(const SharedDynMem& mem, uint32_t d) {
  const uint32_t exact = small_sentinel(mem, d);
  if (next_of(mem, exact) != exact) return next_of(mem, exact);
  if (mem.header->large_first != kDynMemLargeSentinel) return mem.header->large_first;
  for (uint32_t sentinel = exact + 8;; sentinel += 8) {
    const uint32_t first = next_of(mem, sentinel);
    // The large list is empty here, so the rover is its sentinel: nothing left to try.
    if (first == uint32_t(kNullOffset)) return kNoBlock;
    if (first != sentinel) return first;
  }
}

uint32_t choose_large(const SharedDynMem& mem, uint32_t d) {
  const uint32_t rover = mem.header->rover;
  if (word(mem, rover) >= d) return rover;
  const uint32_t saved = word(mem, rover);
  word(mem, rover) = kRoverMark;
  uint32_t block = next_of(mem, rover);
  while (word(mem, block) < d) block = next_of(mem, block);
  word(mem, rover) = saved;
  return block == rover ? kNoBlock : block;
}

}  // namespace

bool dynmem_init_region(SharedDynMem& mem, void* area, uint32_t size) {
  size &= ~3u;
  if (size < kDynMemMinArea || size >= uint32_t(kNullOffset)) return false;
  dynmem_attach_region(mem, area);
  DynMemHeader& h = *mem.header;
  h.size = size;
  h.in_use = 0;
  h.heads = kDynMemHeads;
  h.large_size = 1;
  h.large_first = h.large_last = h.rover = kDynMemLargeSentinel;
  h.reserved = 0;
  h.heads_size = kDynMemHeadsSize;
  std::memset(mem.base + kDynMemHeads, 0, kDynMemHeadsSize);
  for (uint32_t d = kDynMemMinPayload; d < kDynMemLargePayload; d += 4) {
    const uint32_t sentinel = small_sentinel(mem, d);
    next_of(mem, sentinel) = prev_of(mem, sentinel) = sentinel;
  }
  const uint32_t scan_end = small_sentinel(mem, kDynMemLargePayload);
  next_of(mem, scan_end) = prev_of(mem, scan_end) = uint32_t(kNullOffset);
  word(mem, size - 4) = 0;
  file_free_block(mem, kDynMemFirstBlock, size - kDynMemFirstBlock - 8);
  return true;
}

void dynmem_attach_region(SharedDynMem& mem, void* area) {
  mem.base = static_cast<char*>(area);
  mem.header = static_cast<DynMemHeader*>(area);
}

void* dynmem_alloc(SharedDynMem& mem, uint32_t n) {
  DynMemHeader& h = *mem.header;
  // Checked before rounding, so a request near 4 GB cannot wrap to a small one.
  if (n == 0 || n > h.size - kDynMemFirstBlock - 8) return nullptr;
  const uint32_t d = std::max(kDynMemMinPayload, (n + 3) & ~3u);
  const uint32_t block = d < kDynMemLargePayload ? choose_small(mem, d) : choose_large(mem, d);
  if (block == kNoBlock) return nullptr;
  uint32_t payload = payload_of(word(mem, block));
  const uint32_t rest = payload - d;
  if (rest >= 16) {
    const uint32_t split = block + 4 + d;
    const uint32_t split_payload = rest - 4;
    word(mem, split) = split_payload | kDynMemFree;
    word(mem, split + split_payload) = split_payload + 4;
    if (split_payload < kDynMemLargePayload) {
      list_unlink(mem, block);
      list_insert_after(mem, small_sentinel(mem, split_payload), split);
    } else {
      const uint32_t next = next_of(mem, block);
      const uint32_t prev = prev_of(mem, block);
      next_of(mem, split) = next;
      prev_of(mem, split) = prev;
      next_of(mem, prev) = split;
      prev_of(mem, next) = split;
      h.rover = split;
    }
    payload = d;
  } else {
    word(mem, block + 4 + payload) &= ~kDynMemPrevFree;
    list_unlink(mem, block);
  }
  // A free block never follows a free one, so both flags end clear.
  word(mem, block) = payload;
  h.in_use += payload + 4;
  return mem.base + block + 4;
}

void dynmem_free(SharedDynMem& mem, void* address) {
  if (!address) return;
  uint32_t block = uint32_t(static_cast<char*>(address) - mem.base) - 4;
  uint32_t payload = payload_of(word(mem, block));
  mem.header->in_use -= payload + 4;
  if (word(mem, block) & kDynMemPrevFree) {
    const uint32_t prev = block - word(mem, block - 4);
    list_unlink(mem, prev);
    payload += payload_of(word(mem, prev)) + 4;
    block = prev;
  }
  const uint32_t next = block + 4 + payload;
  if (word(mem, next) & kDynMemFree) {
    list_unlink(mem, next);
    payload += payload_of(word(mem, next)) + 4;
  }
  file_free_block(mem, block, payload);
}

uint32_t dynmem_payload_size(const void* payload) {
  uint32_t size_word;
  std::memcpy(&size_word, static_cast<const char*>(payload) - 4, sizeof size_word);
  return payload_of(size_word);
}

void dynmem_free_tree(SharedDynMem& mem, int32_t node) {
  if (node == kNullOffset) return;
  auto* n = static_cast<KeyTreeNode*>(dynmem_address(mem, node));
  dynmem_free_tree(mem, n->smaller);
  dynmem_free_tree(mem, n->greater);
  dynmem_free(mem, dynmem_address(mem, n->payload));
  dynmem_free(mem, n);
}

namespace {

std::string at(const char* what, uint32_t offset) { return std::string(what) + " at " + std::to_string(offset); }

// Walks the blocks from the first to the end word; fills `free_blocks` with each free
// block's payload by offset.
bool check_blocks(const SharedDynMem& mem, std::unordered_map<uint32_t, uint32_t>& free_blocks,
                  DynMemCensus& census, std::string& why) {
  const uint32_t end = mem.header->size - 4;
  uint64_t in_use = 0;
  bool prev_free = false;
  uint32_t block = kDynMemFirstBlock;
  while (block < end) {
    const uint32_t size_word = word(mem, block);
    const uint32_t payload = payload_of(size_word);
    const bool free = size_word & kDynMemFree;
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
      if (word(mem, block + payload) != payload + 4) {
        why = at("bad footer", block);
        return false;
      }
      free_blocks[block] = payload;
      ++census.free_blocks;
      census.largest_free = std::max(census.largest_free, payload);
    } else {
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
  if (word(mem, end) != (prev_free ? kDynMemPrevFree : 0)) {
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
  uint32_t prev = sentinel;
  for (uint32_t node = next_of(mem, sentinel); node != sentinel; node = next_of(mem, node)) {
    const auto found = unlisted.find(node);
    if (found == unlisted.end()) {
      why = at("list reaches a block that is not free or is listed twice", node);
      return false;
    }
    if (!fits(found->second)) {
      why = at("block in the wrong list", node);
      return false;
    }
    if (prev_of(mem, node) != prev) {
      why = at("bad previous link", node);
      return false;
    }
    unlisted.erase(found);
    prev = node;
  }
  if (prev_of(mem, sentinel) != prev) {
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
  const uint32_t scan_end = small_sentinel(mem, kDynMemLargePayload);
  if (next_of(mem, scan_end) != uint32_t(kNullOffset) || prev_of(mem, scan_end) != uint32_t(kNullOffset)) {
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
  bool rover_listed = rover == kDynMemLargeSentinel;
  for (const auto& [block, payload] : unlisted) {
    if (block == rover) rover_listed = payload >= kDynMemLargePayload;
  }
  if (!rover_listed) {
    why = at("rover is not in the large list", rover);
    return false;
  }
  for (uint32_t d = kDynMemMinPayload; d < kDynMemLargePayload; d += 4) {
    if (!check_list(mem, small_sentinel(mem, d), [d](uint32_t p) { return p == d; }, unlisted, why)) {
      return false;
    }
  }
  const auto large = [](uint32_t p) { return p >= kDynMemLargePayload; };
  if (!check_list(mem, kDynMemLargeSentinel, large, unlisted, why)) return false;
  if (!unlisted.empty()) {
    why = at("free block in no list", unlisted.begin()->first);
    return false;
  }
  if (census) *census = counted;
  return true;
}

}  // namespace kovra
