// SharedDynMem: a boundary-tag allocator inside one memory area that processes may map
// at different addresses, so every link it stores is an offset from the area start.
// Small blocks live in exact-size free lists, large ones in one list searched from a
// roving start. The allocator takes no lock: the owner of the area serialises its use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

// Stands for "no block" in every link; offset 0 is the area start.
inline constexpr int32_t kNullOffset = 0x7FFFFFFF;

// The start of every area. Offsets are of size words unless said otherwise.
struct DynMemHeader {
  uint32_t size;          // S, the area size
  uint32_t in_use;        // sum of payload + 4 over the allocated blocks
  uint32_t heads;         // offset of the small-list heads
  uint32_t large_size;    // large-list sentinel: size word 1, never free, never large enough
  uint32_t large_first;   // sentinel links: first and last large block (the sentinel: empty)
  uint32_t large_last;
  uint32_t rover;         // the large-list node where a large search starts
  uint32_t reserved;      // 0
  uint32_t heads_size;    // size word of the heads block: its payload, in use
};
static_assert(sizeof(DynMemHeader) == 36);
static_assert(offsetof(DynMemHeader, in_use) == 4);
static_assert(offsetof(DynMemHeader, heads) == 8);
static_assert(offsetof(DynMemHeader, large_size) == 12);
static_assert(offsetof(DynMemHeader, large_first) == 16);
static_assert(offsetof(DynMemHeader, large_last) == 20);
static_assert(offsetof(DynMemHeader, rover) == 24);
static_assert(offsetof(DynMemHeader, heads_size) == 32);

// A size word holds the payload (a multiple of 4) with these two flags in its low bits.
inline constexpr uint32_t kDynMemFree = 1;       // this block is free
inline constexpr uint32_t kDynMemPrevFree = 2;   // the block just before it is free

inline constexpr uint32_t kDynMemLargeSentinel = offsetof(DynMemHeader, large_size);
inline constexpr uint32_t kDynMemHeads = sizeof(DynMemHeader);
inline constexpr uint32_t kDynMemHeadsSize = 8192;
inline constexpr uint32_t kDynMemFirstBlock = kDynMemHeads + kDynMemHeadsSize;
inline constexpr uint32_t kDynMemMinPayload = 12;     // room for two links and a footer
inline constexpr uint32_t kDynMemLargePayload = 4096; // from here on in the large list
// Header, heads, one smallest block and the end word.
inline constexpr uint32_t kDynMemMinArea = kDynMemFirstBlock + 4 + kDynMemMinPayload + 4;
static_assert(kDynMemFirstBlock == 8228);
static_assert(kDynMemMinArea == 8248);
// One overlapping sentinel per small size (links at heads + 2d - 8 and + 2d - 4), then
// the two null words that end the upward scan.
static_assert(2 * kDynMemLargePayload == kDynMemHeadsSize);

// The area as this process sees it (process-local; may hold addresses).
struct SharedDynMem {
  char* base = nullptr;             // where this process maps the area
  DynMemHeader* header = nullptr;   // the same address
};

// The address of an offset in this mapping; null for the null offset.
inline void* dynmem_address(const SharedDynMem& mem, int32_t offset) {
  return offset == kNullOffset ? nullptr : mem.base + offset;
}

// The offset of an address in this mapping; the null offset for null.
inline int32_t dynmem_offset(const SharedDynMem& mem, const void* address) {
  return address ? int32_t(static_cast<const char*>(address) - mem.base) : kNullOffset;
}

// Points the object at the area (4-byte aligned) and formats it: header, empty lists,
// one free block over the rest. The size is taken down to a multiple of 4; false when
// that is below kDynMemMinArea or reaches the null offset.
bool dynmem_init_region(SharedDynMem& mem, void* area, uint32_t size);

// Points the object at an area another process or mapping has formatted.
void dynmem_attach_region(SharedDynMem& mem, void* area);

// A payload of at least n bytes (n rounded up to a multiple of 4, at least 12), or
// null when n is 0 or no free block is large enough.
void* dynmem_alloc(SharedDynMem& mem, uint32_t n);

// Returns a payload's block, merged with free neighbours; null is ignored.
void dynmem_free(SharedDynMem& mem, void* payload);

// The usable size of an allocated payload: the request rounded up, or a little more
// when the block was not split.
uint32_t dynmem_payload_size(const void* payload);

// Frees a key tree below and with the node at `node` (the null offset: nothing): the
// smaller subtree, the greater subtree, the node's payload block, the node.
void dynmem_free_tree(SharedDynMem& mem, int32_t node);


// ---- the local-variable area of the process ------------------------------------------

struct ProcessContext;
// The area after the stack frames of the ProcessContext, where a process keeps its
// local variables.
struct LocalVarsMemory : SharedDynMem {
  // Points the object at the context's area; with `format` it formats `size` bytes
  // there, clears the context's namespace and takes the ServerBlock's default
  // namespace (database index -1: not resolved yet). The caller resets the frames.
  void attach(ProcessContext* context, bool format, uint32_t size);
};

}  // namespace kovra
