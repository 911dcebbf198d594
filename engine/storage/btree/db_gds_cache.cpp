// The global-root cache: a shared array of (database, name, root) triples, most
// recently used first, searched linearly under mutex_cache; and in front of it the
// process's own memory of roots, checked against the ServerBlock's generation word.
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/btree/db_gds_chain.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"

namespace kovra {

namespace {

// GlobalRootCacheEntry: int32 database, uint64 root at 4, uint16 name length at 12,
// the name at 14.
constexpr size_t kCacheHeader = 4;
constexpr size_t kCacheEntrySize = 46;
constexpr size_t kCacheRoot = 4;
constexpr size_t kCacheNameLength = 12;
constexpr size_t kCacheName = 14;
static_assert(kCacheHeader + kCacheEntrySize * kGdsCacheEntries == kGdsCacheSize);

// Put in line: every read of a remembered global asks for the roots generation.
[[gnu::always_inline]] inline NamedSharedMemory& cache_area() {
  static NamedSharedMemory area;
  return area;
}

uint8_t* cache_base() {
  db_gds_cache_open();
  return static_cast<uint8_t*>(cache_area().view);
}

uint8_t* entry_at(uint8_t* base, int32_t i) { return base + kCacheHeader + kCacheEntrySize * size_t(i); }

// The number of entries; a count no process could have written empties the cache, which
// only costs directory reads.
int32_t& entry_count(uint8_t* base) {
  int32_t& count = *reinterpret_cast<int32_t*>(base);
  if (count < 0 || count > kGdsCacheEntries) {
    log_write_line("Global root cache: entry count %d out of range, cache emptied", int(count));
    std::memset(base, 0, kGdsCacheSize);
  }
  return count;
}

int32_t find(uint8_t* base, int32_t database, std::string_view name) {
  const int32_t count = entry_count(base);
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = entry_at(base, i);
    const std::string_view held{reinterpret_cast<const char*>(e + kCacheName),
                                tree_field<uint16_t>(e, kCacheNameLength)};
    if (tree_field<int32_t>(e, 0) == database && held == name) return i;
  }
  return -1;
}

// Entry i moves to the front, the ones before it down by one.
void to_front(uint8_t* base, int32_t i) {
  uint8_t moved[kCacheEntrySize];
  std::memcpy(moved, entry_at(base, i), kCacheEntrySize);
  std::memmove(entry_at(base, 1), entry_at(base, 0), kCacheEntrySize * size_t(i));
  std::memcpy(entry_at(base, 0), moved, kCacheEntrySize);
}

// The process's memory of roots: a direct-mapped table whose slots hold the generation
// they were filled at, so that a new generation empties it without a pass over it.
constexpr size_t kLocalSlots = 256;

struct LocalRoot {
  uint32_t generation = 0;
  int32_t database = -1;  // -1: the slot was never filled in this attachment
  int64_t root = -1;      // -1: the global does not exist
  uint8_t length = 0;
  char name[kGdsNameLimit] = {};
};

std::array<LocalRoot, kLocalSlots>& local_roots() {
  static std::array<LocalRoot, kLocalSlots> slots;
  return slots;
}

// The generation word of the held ServerBlock, read and bumped under mutex_cache; null
// without a block, when nothing is remembered.
std::optional<std::atomic_ref<uint32_t>> generation_word() {
  ServerBlock* block = shm_server_block_held();
  if (!block) return std::nullopt;
  return std::atomic_ref<uint32_t>(block->global_roots_generation);
}

LocalRoot& slot_of(int32_t database, std::string_view name) {
  uint32_t h = uint32_t(database) * 0x9E3779B1u;
  for (const char c : name) h = (h ^ uint8_t(c)) * 0x01000193u;
  return local_roots()[(h ^ h >> 16) % kLocalSlots];
}

bool holds(const LocalRoot& slot, int32_t database, std::string_view name) {
  return slot.database == database && std::string_view(slot.name, slot.length) == name;
}

// This process's attachments to the cache so far.
uint64_t g_attachments = 0;

// A new attachment starts with nothing known.
void local_roots_forget() {
  for (LocalRoot& slot : local_roots()) slot = LocalRoot{};
}

}  // namespace

void db_gds_cache_open() {
  NamedSharedMemory& area = cache_area();
  if (area.view) return;
  local_roots_forget();
  shm_object_name(area.name, kShmGlobalRootCache);
  area.size = uint32_t(kGdsCacheSize);
  ++g_attachments;
  if (shm_map(area) && area.view) return;  // a new object is zero-filled: an empty cache
  shm_unmap(area);
  catalogue_throw(11, {});
}

void db_gds_cache_close() {
  local_roots_forget();
  shm_unmap(cache_area());
}

bool db_gds_local_lookup(int32_t database, std::string_view name, int64_t* root, uint32_t* generation) {
  db_gds_cache_open();
  const auto word = generation_word();
  if (!word) return false;
  const LocalRoot& slot = slot_of(database, name);
  // invariant R2: a memory of a root counts only at the generation it was made at.
  if (slot.generation != word->load(std::memory_order_acquire) || !holds(slot, database, name)) return false;
  *root = slot.root;
  if (generation) *generation = slot.generation;
  return true;
}

bool db_gds_roots_generation_is(uint32_t generation) {
  const auto word = generation_word();
  return word && word->load(std::memory_order_acquire) == generation;
}

void db_gds_local_note(int32_t database, std::string_view name, int64_t root) {
  const auto word = generation_word();
  if (name.size() > kGdsNameLimit || !word) return;
  LocalRoot& slot = slot_of(database, name);
  slot.generation = word->load(std::memory_order_relaxed);
  slot.database = database;
  slot.root = root;
  slot.length = uint8_t(name.size());
  std::memcpy(slot.name, name.data(), name.size());
}

bool db_gds_roots_generation(uint64_t* generation) {
  ServerBlock* block = shm_server_block_held();
  if (!block) return false;
  if (!cache_area().view) db_gds_cache_open();
  *generation = g_attachments << 32 | std::atomic_ref<uint32_t>(block->global_roots_generation).load(std::memory_order_acquire);
  return true;
}

// invariant R2.
void db_gds_roots_changed() {
  if (const auto word = generation_word()) word->fetch_add(1, std::memory_order_relaxed);
}

int64_t db_gds_cache_lookup(int32_t database, std::string_view name) {
  uint8_t* base = cache_base();
  const int32_t i = find(base, database, name);
  if (i < 0) return -1;
  to_front(base, i);
  return int64_t(tree_field<uint64_t>(entry_at(base, 0), kCacheRoot));
}

// invariant R1: the shared root cache changes only under mutex_cache.
void db_gds_cache_insert(int32_t database, std::string_view name, uint64_t root) {
  dir_check_name(name);
  uint8_t* base = cache_base();
  const int32_t i = find(base, database, name);
  if (i >= 0) {
    to_front(base, i);
    tree_set_field<uint64_t>(entry_at(base, 0), kCacheRoot, root);
    return;
  }
  int32_t& count = entry_count(base);
  if (count < kGdsCacheEntries) ++count;  // when full the least recently used goes
  to_front(base, count - 1);
  uint8_t* e = entry_at(base, 0);
  std::memset(e, 0, kCacheEntrySize);
  tree_set_field<int32_t>(e, 0, database);
  tree_set_field<uint64_t>(e, kCacheRoot, root);
  tree_set_field<uint16_t>(e, kCacheNameLength, uint16_t(name.size()));
  std::memcpy(e + kCacheName, name.data(), name.size());
}

// invariant R1: only a removal invalidates a root.
void db_gds_cache_remove(int32_t database, std::string_view name) {
  uint8_t* base = cache_base();
  LocalRoot& slot = slot_of(database, name);
  if (holds(slot, database, name)) slot = LocalRoot{};
  const int32_t i = find(base, database, name);
  if (i < 0) return;
  int32_t& count = entry_count(base);
  std::memmove(entry_at(base, i), entry_at(base, i + 1), kCacheEntrySize * size_t(count - 1 - i));
  --count;
  std::memset(entry_at(base, count), 0, kCacheEntrySize);
}

void db_gds_cache_clear() {
  std::memset(cache_base(), 0, kGdsCacheSize);
  db_gds_roots_changed();
}

}  // namespace kovra
