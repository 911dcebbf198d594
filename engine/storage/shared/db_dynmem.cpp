/*
 * Carves variable-sized blocks out of one area and takes them back, merging neighbours.
 * dynmem_alloc asks choose_small or choose_large for a free block, takes it off its list and files
 * what is left over; dynmem_free joins the block with its free neighbours and hands the result to
 * file_free_block. A block is its size word, at the offset that names it, followed by its payload.
 * While it is free, the payload holds the two list links and, in its last word, the distance back
 * from the next block. dynmem_init_region or dynmem_attach_region must run before blocks are
 * allocated or freed.
 */
#include "engine/storage/shared/db_dynmem.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/shared/db_dynmem_words.h"
#include "engine/storage/shared/db_key_tree.h"

namespace kovra {

namespace {

// The rover's size word during a large search: at least every request, so the walk
// stops when it comes round to where it started.
constexpr uint32_t kRoverMark = 0xFFFFFFFD;
constexpr uint32_t kNoBlock = 0;   // offset 0 is the header, never a block


void list_insert_after(const SharedDynMem& mem, uint32_t node, uint32_t block) {
  const uint32_t next = dynmem_next_of(mem, node);
  dynmem_next_of(mem, block) = next;
  dynmem_prev_of(mem, block) = node;
  dynmem_prev_of(mem, next) = block;
  dynmem_next_of(mem, node) = block;
}

// Moves the rover on when it stands on this block, since a search must not start at a block that
// has left the list. The size word stays intact, so callers can still read it afterwards.
void list_unlink(const SharedDynMem& mem, uint32_t block) {
  const uint32_t next = dynmem_next_of(mem, block);
  const uint32_t prev = dynmem_prev_of(mem, block);
  dynmem_next_of(mem, prev) = next;
  dynmem_prev_of(mem, next) = prev;
  if (mem.header->rover == block) mem.header->rover = next;
}

// Lets the block after a free block find it, and puts it in its list.
void file_free_block(const SharedDynMem& mem, uint32_t block, uint32_t payload) {
  dynmem_word(mem, block) = payload | kDynMemFree;
  // With block 9000 and payload 20, the word at 9020 gets 24, and the next block, at 9024, finds
  // 9000 by subtracting it.
  dynmem_word(mem, block + payload) = payload + 4;
  dynmem_word(mem, block + 4 + payload) |= kDynMemPrevFree;
  if (payload < kDynMemLargePayload) {
    list_insert_after(mem, dynmem_small_sentinel(mem, payload), block);
  } else {
    list_insert_after(mem, dynmem_next_of(mem, mem.header->rover), block);
  }
}

// Prefers an exact fit, then cuts from a large block, and tries the bigger small lists only when
// the large list is empty.
uint32_t choose_small(const SharedDynMem& mem, uint32_t d) {
  const uint32_t exact = dynmem_small_sentinel(mem, d);
  if (dynmem_next_of(mem, exact) != exact) return dynmem_next_of(mem, exact);
  if (mem.header->large_first != kDynMemLargeSentinel) return mem.header->large_first;
  for (uint32_t sentinel = exact + 8;; sentinel += 8) {
    const uint32_t first = dynmem_next_of(mem, sentinel);
    // The large list is empty here, so the rover is its sentinel: nothing left to try.
    if (first == uint32_t(kNullOffset)) return kNoBlock;
    if (first != sentinel) return first;
  }
}

uint32_t choose_large(const SharedDynMem& mem, uint32_t d) {
  const uint32_t rover = mem.header->rover;
  // The flag bits do no harm in this comparison: d is a multiple of 4, so they cannot lift a
  // smaller payload up to it.
  if (dynmem_word(mem, rover) >= d) return rover;
  const uint32_t saved = dynmem_word(mem, rover);
  dynmem_word(mem, rover) = kRoverMark;
  uint32_t block = dynmem_next_of(mem, rover);
  while (dynmem_word(mem, block) < d) block = dynmem_next_of(mem, block);
  // Restored before returning, because the mark would otherwise stay as the node's size. Ending at
  // the rover means that nothing fits, as the rover itself failed above.
  dynmem_word(mem, rover) = saved;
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
    // Small sentinels overlap: the place of one's size word holds the back link of the next
    // smaller size, so only their links may be used.
    const uint32_t sentinel = dynmem_small_sentinel(mem, d);
    dynmem_next_of(mem, sentinel) = dynmem_prev_of(mem, sentinel) = sentinel;
  }
  const uint32_t scan_end = dynmem_small_sentinel(mem, kDynMemLargePayload);
  dynmem_next_of(mem, scan_end) = dynmem_prev_of(mem, scan_end) = uint32_t(kNullOffset);
  // The end word reads as an allocated block without payload, which keeps dynmem_free from merging
  // past the area. It is set before the first block is filed, because filing adds the
  // previous-free flag to it.
  dynmem_word(mem, size - 4) = 0;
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
  uint32_t payload = dynmem_payload_of(dynmem_word(mem, block));
  const uint32_t rest = payload - d;
  // A remainder needs 16 bytes to stand as a block: a size word and the smallest payload. From
  // payload 40, a request of 12 leaves 28, so the split block has payload 24; from payload 24 it
  // leaves 12, and the caller gets all 24.
  if (rest >= 16) {
    const uint32_t split = block + 4 + d;
    const uint32_t split_payload = rest - 4;
    dynmem_word(mem, split) = split_payload | kDynMemFree;
    dynmem_word(mem, split + split_payload) = split_payload + 4;
    if (split_payload < kDynMemLargePayload) {
      list_unlink(mem, block);
      list_insert_after(mem, dynmem_small_sentinel(mem, split_payload), split);
    } else {
      // A large remainder takes over the old block's place in the list, and the rover moves to it,
      // so the rover cannot be left on the allocated block.
      const uint32_t next = dynmem_next_of(mem, block);
      const uint32_t prev = dynmem_prev_of(mem, block);
      dynmem_next_of(mem, split) = next;
      dynmem_prev_of(mem, split) = prev;
      dynmem_next_of(mem, prev) = split;
      dynmem_prev_of(mem, next) = split;
      h.rover = split;
    }
    payload = d;
  } else {
    dynmem_word(mem, block + 4 + payload) &= ~kDynMemPrevFree;
    list_unlink(mem, block);
  }
  // A free block never follows a free one, so both flags end clear.
  dynmem_word(mem, block) = payload;
  h.in_use += payload + 4;
  return mem.base + block + 4;
}

void dynmem_free(SharedDynMem& mem, void* address) {
  if (!address) return;
  uint32_t block = uint32_t(static_cast<char*>(address) - mem.base) - 4;
  uint32_t payload = dynmem_payload_of(dynmem_word(mem, block));
  // Counts the block's own payload, so it has to come before merging enlarges it.
  mem.header->in_use -= payload + 4;
  if (dynmem_word(mem, block) & kDynMemPrevFree) {
    // The word before the block is a footer only under the flag just tested; otherwise it belongs
    // to a block in use.
    const uint32_t prev = block - dynmem_word(mem, block - 4);
    list_unlink(mem, prev);
    payload += dynmem_payload_of(dynmem_word(mem, prev)) + 4;
    block = prev;
  }
  const uint32_t next = block + 4 + payload;
  if (dynmem_word(mem, next) & kDynMemFree) {
    list_unlink(mem, next);
    payload += dynmem_payload_of(dynmem_word(mem, next)) + 4;
  }
  file_free_block(mem, block, payload);
}

uint32_t dynmem_payload_size(const void* payload) {
  uint32_t size_word;
  std::memcpy(&size_word, static_cast<const char*>(payload) - 4, sizeof size_word);
  return dynmem_payload_of(size_word);
}

// The node goes last because dynmem_free writes links and a footer into it, over its fields. The
// recursion goes as deep as the tree is high, and the link that led to the node is left unchanged.
void dynmem_free_tree(SharedDynMem& mem, int32_t node) {
  if (node == kNullOffset) return;
  auto* n = static_cast<KeyTreeNode*>(dynmem_address(mem, node));
  dynmem_free_tree(mem, n->smaller);
  dynmem_free_tree(mem, n->greater);
  dynmem_free(mem, dynmem_address(mem, n->payload));
  dynmem_free(mem, n);
}

}  // namespace kovra
