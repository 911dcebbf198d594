#include "engine/storage/files/db_buf_mgr.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/files/db_buf_claim.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_tree_stripes.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_mutex_slot.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/files/db_struct.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_buf_mgr";

// Initialised as a constant (no dynamic initialiser, no guard to test): every block
// access comes through here.
constinit BufferPool g_pool;

BufferPool& pool_holder() { return g_pool; }

// Maps one area; on failure lets every area of the pool go and throws `message`.
void map_area(BufferPool& p, NamedSharedMemory& area, const char* format, uint64_t size, int message) {
  shm_object_name(area.name, format);
  area.size = uint32_t(size);
  if (shm_map(area) && area.view) return;
  shm_unmap(p.pages_area);
  shm_unmap(p.descriptors_area);
  shm_unmap(p.order_area);
  catalogue_throw(message, {});
}

// A new area is zero-filled already; the creator writes what is not zero.
void init_descriptors(BufferPool& p) {
  // The free list in the clock's spread order.
  for (int32_t k = 0; k < p.count; ++k) {
    const int32_t next = k + 1 < p.count ? buf_spread(p, k + 1) : -1;
    const int32_t prev = k > 0 ? buf_spread(p, k - 1) : -1;
    p.descriptors[buf_spread(p, k)] = BufferDescriptor{0, -1, -1, -1, kBufNoBlock, buf_not_loaded, buf_clean, next, prev};
  }
  p.hash->free_head = buf_spread(p, 0);
  for (int32_t& head : p.hash->heads) head = -1;
}

// Words a hit reads without the pool lock are stored and loaded whole.
template <class T>
T load(const T& word) {
  return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

template <class T>
void put(T& word, T value) {
  __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

std::atomic_ref<int32_t> pins_of(BufferDescriptor& d) { return std::atomic_ref<int32_t>(d.pins); }

// ---- hash chains and the free list (next/prev), under the pool lock ---------------------

int32_t& bucket_of(BufferPool& p, uint64_t block) { return p.hash->heads[block & kBufHashMask]; }

void push_front(BufferPool& p, int32_t& head, int32_t i) {
  BufferDescriptor& d = p.descriptors[i];
  put(d.next, head);
  d.prev = -1;
  if (head >= 0) p.descriptors[head].prev = i;
  put(head, i);
}

void unlink(BufferPool& p, int32_t& head, int32_t i) {
  BufferDescriptor& d = p.descriptors[i];
  if (d.prev >= 0)
    put(p.descriptors[d.prev].next, d.next);
  else
    put(head, d.next);
  if (d.next >= 0) p.descriptors[d.next].prev = d.prev;
  put(d.next, -1);
  d.prev = -1;
}

thread_local int32_t t_scattered_uses = 0;  // BufScatteredUse scopes open on this thread

// Maps the page's chunk into this process on the page's first use here; inside a
// BufScatteredUse, the page alone.
uint8_t* page_in_use(BufferPool& p, int32_t i) {
  const size_t chunk = size_t(i) / kBufMapChunkPages;
  if (!p.chunk_mapped[chunk]) {
    if (t_scattered_uses > 0) {
      // Made at the first scattered use: a session that never has one never touches it.
      if (p.page_mapped.empty()) p.page_mapped.assign(size_t(p.count), 0);
      if (!p.page_mapped[size_t(i)]) {
        p.page_mapped[size_t(i)] = 1;
        platform_shm_prefault(buf_page(p, i), kBlockSize);
      }
      return buf_page(p, i);
    }
    p.chunk_mapped[chunk] = 1;
    const int32_t first = int32_t(chunk) * kBufMapChunkPages;
    platform_shm_prefault(buf_page(p, first), size_t(std::min(kBufMapChunkPages, p.count - first)) * kBlockSize);
  }
  return buf_page(p, i);
}

// Pins page i when it holds the block and is valid: the add first, then the check, so a
// claim either failed on the pin or had ended, its new identity visible, before the check.
// invariant P1: the pin is added first, the identity checked after it.
bool pin_if_holds(BufferPool& p, int32_t i, const BlockRef& ref) {
  BufferDescriptor& d = p.descriptors[i];
  if (pins_of(d).fetch_add(1, std::memory_order_acq_rel) >= 0 && load(d.state) == buf_valid &&
      load(d.database) == ref.database && load(d.block) == ref.block) {
    if (const int32_t uses = load(d.used); uses < kBufUseMax) put(d.used, uses + 1);
    return true;
  }
  pins_of(d).fetch_sub(1, std::memory_order_release);
  return false;
}

// The clock: from the hand on, the first page nobody pins that holds a clean block and
// whose use count is down to 0; a page with uses left loses one and is passed.
// kBufUseMax turns clear every count, so one more finds nothing new.
int32_t find_victim(BufferPool& p) {
  int32_t& hand = buf_clock_hand(p);
  for (int32_t step = 0; step < (kBufUseMax + 2) * p.count; ++step) {
    const int32_t i = buf_spread(p, hand);
    hand = hand + 1 == p.count ? 0 : hand + 1;
    BufferDescriptor& d = p.descriptors[i];
    if (d.state != buf_valid || d.dirty != buf_clean || pins_of(d).load(std::memory_order_relaxed) != 0) continue;
    if (const int32_t uses = load(d.used); uses > 0) {
      put(d.used, uses - 1);
      continue;
    }
    // invariant P2: the victim is claimed, never a pinned page.
    if (db_buf_claim_unpinned(d)) return i;
  }
  return -1;
}

// A claimed page for a block the pool does not hold, in the block's chain, not loaded:
// the free list first, else a victim.
int32_t take_page(BufferPool& p, const BlockRef& ref) {
  int32_t i = p.hash->free_head;
  if (i >= 0) {
    unlink(p, p.hash->free_head, i);
    // invariant P1: a hit passing through takes its add back.
    // A hit that followed a stale link may be passing through: its add is taken back.
    pins_of(p.descriptors[i]).fetch_add(kBufPinsTaken, std::memory_order_acquire);
  } else {
    i = find_victim(p);
    if (i < 0) {
      log_write_line("No page of the buffer pool is free for block %llu of database %d: all %d are pinned or changed",
                     static_cast<unsigned long long>(ref.block), int(ref.database), int(p.count));
      rt_raise_kind(ek_database, kModule, __LINE__);
    }
    unlink(p, bucket_of(p, p.descriptors[i].block), i);
    --buf_hashed_count(p);
  }
  BufferDescriptor& d = p.descriptors[i];
  put(d.state, int32_t(buf_not_loaded));
  put(d.database, ref.database);
  put(d.block, ref.block);
  put(d.used, 1);
  push_front(p, bucket_of(p, ref.block), i);
  ++buf_hashed_count(p);
  return i;
}

// Ends a claim with the claimer's own pin on a valid page.
void end_claim_pinned(BufferPool& p, int32_t i) {
  BufferDescriptor& d = p.descriptors[i];
  put(d.state, int32_t(buf_valid));
  pins_of(d).fetch_add(1 - kBufPinsTaken, std::memory_order_release);
}

const char* database_name(int32_t database) {
  const DatabaseEntry* entry = db_config_entry(database);
  return entry ? entry->name : "?";
}

[[noreturn]] void read_failed(BufferPool& p, int32_t i, const BlockRef& ref, const std::string& reason) {
  db_buf_discard(p, i);
  log_write_line("Failed to read block %llu of database %s: %s", static_cast<unsigned long long>(ref.block),
                 database_name(ref.database), reason.c_str());
  rt_raise_kind(ek_database, kModule, __LINE__);
}

// Reads the block into claimed page i, under the pool lock; the page ends pinned once.
uint8_t* read_into(BufferPool& p, int32_t i, const BlockRef& ref) {
  uint8_t* page = page_in_use(p, i);
  int error = 0;
  bool read = false;
  {
    // the files could not be opened: already logged and raised
    const OnError undo([&] {
      stat_add(stat_blocks_read);
      db_buf_discard(p, i);
    });
    uint64_t offset = 0;
    const int fd = db_config_block_file(ref.database, ref.block, offset);
    read = platform_file_read_at(fd, offset, page, kBlockSize, error);
  }
  stat_add(stat_blocks_read);
  if (!read) read_failed(p, i, ref, platform_error_text(error));
  const uint32_t stored = db_block_stored_crc(page);
  if (stored != 0 && stored != db_block_crc_of(page)) {
    char reason[80];
    std::snprintf(reason, sizeof reason, "checksum %08x stored, %08x computed", stored, db_block_crc_of(page));
    read_failed(p, i, ref, reason);
  }
  // invariant S1: a read into the page is counted before the claim ends.
  db_buf_count_identity_change(p, i);
  end_claim_pinned(p, i);
  return page;
}

// The page of a block not found valid without the lock: looked for again under it; a
// page left hashed but not loaded (a reader died in its read) is claimed and read again,
// a block not in the pool gets a page taken for it; `fill` reads the claimed page (or,
// for a new block, leaves it to the caller) and ends the claim.
// invariant P3: a miss and the lists change under the pool lock.
template <class Fill>
int32_t fetch_locked(BufferPool& p, const BlockRef& ref, Fill fill) {
  const BufLockGuard lock(p);
  int32_t i = db_buf_lookup(ref);
  if (i >= 0) {
    if (pin_if_holds(p, i, ref)) return i;
    if (load(p.descriptors[i].state) != buf_not_loaded) rt_raise_kind(ek_database, kModule, __LINE__);
    pins_of(p.descriptors[i]).fetch_add(kBufPinsTaken, std::memory_order_acquire);
  } else {
    i = take_page(p, ref);
  }
  fill(i);
  return i;
}

// Mappings of the pool this process made: a stamp names the one it was taken in.
uint64_t g_attachments = 0;

}  // namespace

BufferPool& db_buf_pool_open() {
  BufferPool& p = pool_holder();
  if (p.order) return p;
  ServerBlock* block = shm_server_block_held();
  if (!block || block->buffer_count <= 0) catalogue_throw(27, {});
  const int32_t n = block->buffer_count;
  map_area(p, p.pages_area, kShmBufferPages, uint64_t(n) * kBlockSize, 27);
  map_area(p, p.descriptors_area, kShmBufferDescriptors,
           uint64_t(n) * sizeof(BufferDescriptor) + sizeof(BufferHashTable), 28);
  map_area(p, p.order_area, kShmBufferOrder, uint64_t(n) * 8 + 12, 29);
  p.count = n;
  p.pages = static_cast<uint8_t*>(p.pages_area.view);
  p.descriptors = static_cast<BufferDescriptor*>(p.descriptors_area.view);
  p.hash = reinterpret_cast<BufferHashTable*>(p.descriptors + n);
  p.order = static_cast<int32_t*>(p.order_area.view);
  p.locks = mutex_storage_locks();
  p.attachment = ++g_attachments;
  p.changed_releases = 0;
  p.chunk_mapped.assign(size_t(n + kBufMapChunkPages - 1) / kBufMapChunkPages, 0);
  p.page_mapped.clear();
  if (p.descriptors_area.created) init_descriptors(p);
  // A process that had this id before died holding the pool lock.
  if ((std::atomic_ref<int32_t>(buf_lock_word(p)).load() & kMutexOwnerPidBits) == int32_t(platform_process_id()))
    db_buf_lock_release_dead_owner(p, platform_process_id());
  // A waiter for mutex_cache that finds its owner dead drops the pins it left.
  // invariant P4: whoever frees a dead owner's section lock drops every pin.
  mutex_set_dead_owner_repair(mutex_cache, db_buf_release_dead_owner);
  db_stripes_set_dead_repair(db_buf_release_dead_stripes);
  block->db_cache_size = uint32_t(n) * uint32_t(kBlockSize);
  block->buffer_count = n;
  return p;
}

void db_buf_pool_close() {
  BufferPool& p = pool_holder();
  shm_unmap(p.pages_area);
  shm_unmap(p.descriptors_area);
  shm_unmap(p.order_area);
  p.count = 0;
  p.pages = nullptr;
  p.descriptors = nullptr;
  p.hash = nullptr;
  p.order = nullptr;
  p.locks = nullptr;
  p.attachment = 0;
  p.changed_releases = 0;
  p.chunk_mapped.clear();
  p.page_mapped.clear();
}

BufScatteredUse::BufScatteredUse() { ++t_scattered_uses; }

BufScatteredUse::~BufScatteredUse() { --t_scattered_uses; }

const BufferPool& db_buf_pool_mapped() { return pool_holder(); }

int32_t db_buf_lookup(const BlockRef& ref) {
  BufferPool& p = db_buf_pool_open();
  if (ref.page && ref.page >= p.pages && ref.page < p.pages + size_t(p.count) * kBlockSize) {
    const int32_t i = int32_t((ref.page - p.pages) / kBlockSize);
    const BufferDescriptor& d = p.descriptors[i];
    if (load(d.database) == ref.database && load(d.block) == ref.block) return i;
  }
  // Without the pool lock the chains may change under the walk: it is bounded, and what it
  // finds is checked again under a pin or the lock.
  int32_t i = load(bucket_of(p, ref.block));
  for (int32_t steps = 0; i >= 0 && i < p.count && steps < p.count; ++steps) {
    const BufferDescriptor& d = p.descriptors[i];
    if (load(d.database) == ref.database && load(d.block) == ref.block) return i;
    i = load(d.next);
  }
  return -1;
}

uint8_t* db_buf_fetch(const BlockRef& ref) {
  BufferPool& p = db_buf_pool_open();
  if (const int32_t i = db_buf_lookup(ref); i >= 0 && pin_if_holds(p, i, ref)) return page_in_use(p, i);
  if (!db_config_entry(ref.database)) rt_raise_mcode(26, ek_namespace, kModule, __LINE__);
  db_buf_wait_write_freeze();
  const int32_t i = fetch_locked(p, ref, [&](int32_t claimed) { read_into(p, claimed, ref); });
  return page_in_use(p, i);
}

bool db_buf_pin_held(const BlockRef& ref) {
  BufferPool& p = db_buf_pool_open();
  if (!ref.page || ref.page < p.pages || ref.page >= p.pages + size_t(p.count) * kBlockSize) return false;
  return pin_if_holds(p, int32_t((ref.page - p.pages) / kBlockSize), ref);
}

uint8_t* db_buf_fetch_new(const BlockRef& ref) {
  BufferPool& p = db_buf_pool_open();
  int32_t i = db_buf_lookup(ref);
  if (i < 0 || !pin_if_holds(p, i, ref)) {
    if (!db_config_entry(ref.database)) rt_raise_mcode(26, ek_namespace, kModule, __LINE__);
    i = fetch_locked(p, ref, [&](int32_t claimed) { end_claim_pinned(p, claimed); });
  }
  uint8_t* page = page_in_use(p, i);
  // invariant S1: a new block's zeroed page is counted.
  std::memset(page, 0, kBlockSize);
  db_buf_count_identity_change(p, i);
  return page;
}

void db_buf_ref_fetch_new(BlockRef& ref) { ref.page = db_buf_fetch_new(ref); }

namespace {

// Pages of the clock a look for the next victim passes at most.
constexpr int32_t kVictimLookSteps = 64;
// The smallest memory page the processor maps.
constexpr size_t kMemoryPage = 4096;

// The page find_victim would take now, read without the pool lock: the search takes a
// page with u uses left on its pass u, so the first page without uses near the hand;
// when the look passes the whole pool, the one whose uses and distance from the hand
// come first. -1 when that is not seen.
int32_t next_victim(BufferPool& p) {
  int32_t hand = load(buf_clock_hand(p));
  if (hand < 0 || hand >= p.count) return -1;
  const int32_t steps = std::min(p.count, kVictimLookSteps);
  int32_t best = -1;
  int64_t best_turn = 0;
  for (int32_t step = 0; step < steps; ++step) {
    const int32_t i = buf_spread(p, hand);
    hand = hand + 1 == p.count ? 0 : hand + 1;
    BufferDescriptor& d = p.descriptors[i];
    if (load(d.state) != buf_valid || load(d.dirty) != buf_clean || pins_of(d).load(std::memory_order_relaxed) != 0)
      continue;
    const int32_t uses = std::max(load(d.used), 0);
    if (uses == 0) return i;
    const int64_t turn = int64_t(uses) * p.count + step;
    if (best < 0 || turn < best_turn) {
      best = i;
      best_turn = turn;
    }
  }
  return steps == p.count ? best : -1;
}

}  // namespace

int32_t db_buf_page_for_new(const BlockRef& ref) {
  BufferPool& p = db_buf_pool_open();
  if (ref.block != 0)
    if (const int32_t i = db_buf_lookup(BlockRef{ref.database, ref.block, nullptr}); i >= 0) return i;
  if (const int32_t i = load(p.hash->free_head); i >= 0 && i < p.count) return i;
  return next_victim(p);
}

void db_buf_touch_for_new(const BlockRef& ref) {
  const int32_t i = db_buf_page_for_new(ref);
  if (i < 0) return;
  const uint8_t* page = page_in_use(pool_holder(), i);
  for (size_t at = 0; at < kBlockSize; at += kMemoryPage) (void)load(page[at]);
}

bool db_buf_copy_unpinned(const BlockRef& ref, uint8_t* out) {
  BufferPool& p = db_buf_pool_open();
  const int32_t i = db_buf_lookup(BlockRef{ref.database, ref.block, nullptr});
  if (i < 0 || i >= p.count) return false;
  db_buf_copy_page(BlockRef{ref.database, ref.block, buf_page(p, i)}, out);
  return true;
}

// invariant P2: a page is taken only from 0 pins.
bool db_buf_claim_unpinned(BufferDescriptor& d) {
  int32_t expected = 0;
  return pins_of(d).compare_exchange_strong(expected, kBufPinsTaken, std::memory_order_acquire);
}

// invariant S1: a discard is counted as a change of what the page holds.
void db_buf_discard(BufferPool& p, int32_t i, int32_t dropped) {
  db_buf_count_identity_change(p, i);
  BufferDescriptor& d = p.descriptors[i];
  unlink(p, bucket_of(p, d.block), i);
  --buf_hashed_count(p);
  put(d.state, int32_t(buf_not_loaded));
  put(d.database, -1);
  put(d.block, kBufNoBlock);
  put(d.used, -1);
  push_front(p, p.hash->free_head, i);
  pins_of(d).fetch_sub(kBufPinsTaken + dropped, std::memory_order_release);
}

int32_t db_buf_drop_beyond(int32_t database, uint64_t first_block) {
  BufferPool& p = db_buf_pool_open();
  int32_t dropped = 0;
  for (int32_t i = 0; i < p.count; ++i) {
    BufferDescriptor& d = p.descriptors[i];
    if (load(d.state) != buf_valid || load(d.database) != database || load(d.block) < first_block) continue;
    db_buf_mark_clean(i);
    const BufLockGuard lock(p);
    // invariant P2: the one exception, under the storage hold.
    // Dropped whatever its pins: no other user of the pool runs while a restore cuts a file.
    db_buf_discard(p, i, pins_of(d).fetch_add(kBufPinsTaken, std::memory_order_acquire));
    ++dropped;
  }
  return dropped;
}

void db_buf_wait_write_freeze() {
  ServerBlock* block = shm_server_block_held();
  if (!block) return;
  platform_poll_wait(
      -1, settings_spin_timeout(),
      [&] { return std::atomic_ref<int32_t>(block->write_freeze).load(std::memory_order_acquire) == 0; },
      db_wait_checks);
}

void db_buf_ref_fetch(BlockRef& ref) { ref.page = db_buf_fetch(ref); }

void db_buf_copy_page(const BlockRef& ref, uint8_t* out) {
  const BufferPool& p = pool_holder();
  const auto offset = size_t(ref.page - p.pages);
  if (p.pages_area.handle >= 0 && ref.page >= p.pages && offset < size_t(p.count) * kBlockSize &&
      platform_shm_read(p.pages_area.handle, offset, out, kBlockSize))
    return;
  std::memcpy(out, ref.page, kBlockSize);
}

void db_buf_ref_fetch(BlockRef* refs, int32_t count) {
  for (int32_t k = 0; k < count; ++k) db_buf_ref_fetch(refs[k]);
}

}  // namespace kovra
