#include "engine/storage/files/db_buf_mgr.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/files/db_struct.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_io.h"
#include "platform/shared_memory.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_buf_mgr";

BufferPool& pool_holder() {
  static BufferPool pool;
  return pool;
}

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
  for (int32_t i = 0; i < p.count; ++i) {
    BufferDescriptor& d = p.descriptors[i];
    d = BufferDescriptor{0, -1, -1, -1, kBufNoBlock, buf_not_loaded, buf_clean, i + 1, i - 1};
  }
  p.descriptors[p.count - 1].next = -1;
  p.hash->free_head = 0;
  for (int32_t& head : p.hash->heads) head = -1;
}

void init_order(BufferPool& p) { buf_mru(p) = -1; }

// ---- hash chains and the free list (next/prev) -----------------------------------------

int32_t& bucket_of(BufferPool& p, uint64_t block) { return p.hash->heads[block & kBufHashMask]; }

void push_front(BufferPool& p, int32_t& head, int32_t i) {
  BufferDescriptor& d = p.descriptors[i];
  d.next = head;
  d.prev = -1;
  if (head >= 0) p.descriptors[head].prev = i;
  head = i;
}

void unlink(BufferPool& p, int32_t& head, int32_t i) {
  BufferDescriptor& d = p.descriptors[i];
  if (d.prev >= 0)
    p.descriptors[d.prev].next = d.next;
  else
    head = d.next;
  if (d.next >= 0) p.descriptors[d.next].prev = d.prev;
  d.next = d.prev = -1;
}

// ---- the recency ring: mru, and from there `older` towards the least recently used ----

void ring_unlink(BufferPool& p, int32_t i) {
  BufferDescriptor& d = p.descriptors[i];
  if (d.older == i) {
    buf_mru(p) = -1;
  } else {
    p.descriptors[d.older].newer = d.newer;
    p.descriptors[d.newer].older = d.older;
    if (buf_mru(p) == i) buf_mru(p) = d.older;
  }
  d.older = d.newer = -1;
  --buf_ring_count(p);
}

void ring_push_front(BufferPool& p, int32_t i) {
  BufferDescriptor& d = p.descriptors[i];
  const int32_t head = buf_mru(p);
  if (head < 0) {
    d.older = d.newer = i;
  } else {
    const int32_t least = p.descriptors[head].newer;
    d.older = head;
    d.newer = least;
    p.descriptors[head].newer = i;
    p.descriptors[least].older = i;
  }
  buf_mru(p) = i;
  ++buf_ring_count(p);
}

void move_to_front(BufferPool& p, int32_t i) {
  if (buf_mru(p) == i) return;
  if (p.descriptors[i].older >= 0) ring_unlink(p, i);
  ring_push_front(p, i);
}

// Maps the page's chunk into this process on the page's first use here.
uint8_t* page_in_use(BufferPool& p, int32_t i) {
  const size_t chunk = size_t(i) / kBufMapChunkPages;
  if (!p.chunk_mapped[chunk]) {
    p.chunk_mapped[chunk] = 1;
    const int32_t first = int32_t(chunk) * kBufMapChunkPages;
    platform_shm_prefault(buf_page(p, first), size_t(std::min(kBufMapChunkPages, p.count - first)) * kBlockSize);
  }
  return buf_page(p, i);
}

// From the least recently used end: the first page nobody pins that holds a clean block.
int32_t find_victim(BufferPool& p) {
  if (buf_mru(p) < 0) return -1;
  int32_t i = p.descriptors[buf_mru(p)].newer;
  for (int32_t seen = 0; seen < buf_ring_count(p); ++seen, i = p.descriptors[i].newer) {
    const BufferDescriptor& d = p.descriptors[i];
    if (d.pins == 0 && d.dirty == buf_clean && d.state == buf_valid) return i;
  }
  return -1;
}

// A page that could not be read leaves the chain and the ring and goes to the head of
// the free list: the next fetch reads into it again.
void discard(BufferPool& p, int32_t i) {
  db_buf_count_change(p, i);
  BufferDescriptor& d = p.descriptors[i];
  unlink(p, bucket_of(p, d.block), i);
  if (d.older >= 0) ring_unlink(p, i);
  d.pins = 0;
  d.database = -1;
  d.block = kBufNoBlock;
  d.state = buf_not_loaded;
  push_front(p, p.hash->free_head, i);
}

// While the write daemon freezes reads, with the safe-point and Ctrl-C checks.
void wait_write_freeze() {
  ServerBlock* block = shm_server_block_held();
  if (!block) return;
  platform_poll_wait(
      -1, settings_spin_timeout(),
      [&] { return std::atomic_ref<int32_t>(block->write_freeze).load(std::memory_order_acquire) == 0; },
      db_wait_checks);
}

// A page for a block the pool does not hold: the free list first, else a victim.
int32_t take_page(BufferPool& p, const BlockRef& ref) {
  int32_t i = p.hash->free_head;
  if (i >= 0) {
    unlink(p, p.hash->free_head, i);
    return i;
  }
  i = find_victim(p);
  if (i < 0) {
    log_write_line("No page of the buffer pool is free for block %llu of database %d: all %d are pinned or changed",
                   static_cast<unsigned long long>(ref.block), int(ref.database), int(p.count));
    rt_raise_kind(ek_database, kModule, __LINE__);
  }
  unlink(p, bucket_of(p, p.descriptors[i].block), i);
  return i;
}

const char* database_name(int32_t database) {
  const DatabaseEntry* entry = db_config_entry(database);
  return entry ? entry->name : "?";
}

[[noreturn]] void read_failed(BufferPool& p, int32_t i, const BlockRef& ref, const std::string& reason) {
  discard(p, i);
  log_write_line("Failed to read block %llu of database %s: %s", static_cast<unsigned long long>(ref.block),
                 database_name(ref.database), reason.c_str());
  rt_raise_kind(ek_database, kModule, __LINE__);
}

uint8_t* read_into(BufferPool& p, int32_t i, const BlockRef& ref) {
  uint8_t* page = page_in_use(p, i);
  int error = 0;
  bool read = false;
  try {
    uint64_t offset = 0;
    const int fd = db_config_block_file(ref.database, ref.block, offset);
    read = platform_file_read_at(fd, offset, page, kBlockSize, error);
  } catch (...) {  // the files could not be opened: already logged and raised
    stat_add(stat_blocks_read);
    discard(p, i);
    throw;
  }
  stat_add(stat_blocks_read);
  if (!read) read_failed(p, i, ref, platform_error_text(error));
  const uint32_t stored = db_block_stored_crc(page);
  if (stored != 0 && stored != db_block_crc_of(page)) {
    char reason[80];
    std::snprintf(reason, sizeof reason, "checksum %08x stored, %08x computed", stored, db_block_crc_of(page));
    read_failed(p, i, ref, reason);
  }
  p.descriptors[i].state = buf_valid;
  db_buf_count_change(p, i);
  return page;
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
  p.attachment = ++g_attachments;
  p.chunk_mapped.assign(size_t(n + kBufMapChunkPages - 1) / kBufMapChunkPages, 0);
  if (p.descriptors_area.created) init_descriptors(p);
  if (p.order_area.created) init_order(p);
  // A waiter for mutex_cache that finds its owner dead drops the pins it left.
  mutex_set_dead_owner_repair(mutex_cache, db_buf_release_dead_owner);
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
  p.attachment = 0;
  p.chunk_mapped.clear();
}

const BufferPool& db_buf_pool_mapped() { return pool_holder(); }

int32_t db_buf_lookup(const BlockRef& ref) {
  BufferPool& p = db_buf_pool_open();
  if (ref.page && ref.page >= p.pages && ref.page < p.pages + size_t(p.count) * kBlockSize) {
    const int32_t i = int32_t((ref.page - p.pages) / kBlockSize);
    const BufferDescriptor& d = p.descriptors[i];
    if (d.database == ref.database && d.block == ref.block) return i;
  }
  for (int32_t i = bucket_of(p, ref.block); i >= 0; i = p.descriptors[i].next) {
    const BufferDescriptor& d = p.descriptors[i];
    if (d.database == ref.database && d.block == ref.block) return i;
  }
  return -1;
}

uint8_t* db_buf_fetch(const BlockRef& ref) {
  BufferPool& p = db_buf_pool_open();
  const int32_t found = db_buf_lookup(ref);
  if (found >= 0) {
    BufferDescriptor& d = p.descriptors[found];
    if (d.state == buf_valid) {
      ++d.pins;
      move_to_front(p, found);
      return page_in_use(p, found);
    }
    if (d.state != buf_not_loaded) rt_raise_kind(ek_database, kModule, __LINE__);
    // Left hashed by a reader that died during its read: read it again.
    d.pins = 1;
    move_to_front(p, found);
    return read_into(p, found, ref);
  }
  if (!db_config_entry(ref.database)) rt_raise_mcode(26, ek_namespace, kModule, __LINE__);
  wait_write_freeze();
  const int32_t i = take_page(p, ref);
  BufferDescriptor& d = p.descriptors[i];
  d.pins = 1;
  d.state = buf_not_loaded;
  d.database = ref.database;
  d.block = ref.block;
  push_front(p, bucket_of(p, ref.block), i);
  move_to_front(p, i);
  return read_into(p, i, ref);
}

uint8_t* db_buf_fetch_new(const BlockRef& ref) {
  BufferPool& p = db_buf_pool_open();
  int32_t i = db_buf_lookup(ref);
  if (i >= 0) {
    p.descriptors[i].pins = p.descriptors[i].state == buf_valid ? p.descriptors[i].pins + 1 : 1;
  } else {
    if (!db_config_entry(ref.database)) rt_raise_mcode(26, ek_namespace, kModule, __LINE__);
    i = take_page(p, ref);
    BufferDescriptor& d = p.descriptors[i];
    d.pins = 1;
    d.database = ref.database;
    d.block = ref.block;
    push_front(p, bucket_of(p, ref.block), i);
  }
  p.descriptors[i].state = buf_valid;
  move_to_front(p, i);
  uint8_t* page = page_in_use(p, i);
  std::memset(page, 0, kBlockSize);
  db_buf_count_change(p, i);
  return page;
}

void db_buf_ref_fetch_new(BlockRef& ref) { ref.page = db_buf_fetch_new(ref); }

int32_t db_buf_discard_clean() {
  BufferPool& p = db_buf_pool_open();
  int32_t dropped = 0;
  for (int32_t i = 0; i < p.count; ++i) {
    const BufferDescriptor& d = p.descriptors[i];
    if (d.state != buf_valid || d.pins != 0 || d.dirty != buf_clean) continue;
    discard(p, i);
    ++dropped;
  }
  return dropped;
}

int32_t db_buf_drop_beyond(int32_t database, uint64_t first_block) {
  BufferPool& p = db_buf_pool_open();
  int32_t dropped = 0;
  for (int32_t i = 0; i < p.count; ++i) {
    const BufferDescriptor& d = p.descriptors[i];
    if (d.state != buf_valid || d.database != database || d.block < first_block) continue;
    db_buf_mark_clean(i);
    discard(p, i);
    ++dropped;
  }
  return dropped;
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
