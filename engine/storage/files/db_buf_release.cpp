// Ending the use of pool pages: unpin, release with or without a change, the dirty list
// and the write side's view of it.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

constexpr int kWakeEveryChangedRelease = 8;

void set_dirty(BufferPool& p, BufferDescriptor& d, BufDirty mark) {
  if (d.dirty == buf_clean && mark != buf_clean) ++buf_changed_pages(p);
  if (d.dirty != buf_clean && mark == buf_clean) --buf_changed_pages(p);
  d.dirty = mark;
}

// Binary search in the ascending list; an index already there is not added again.
void dirty_insert(BufferPool& p, int32_t index) {
  int32_t* list = buf_dirty_list(p);
  int32_t& count = buf_dirty_count(p);
  int32_t* at = std::lower_bound(list, list + count, index);
  if (at != list + count && *at == index) return;
  std::memmove(at + 1, at, size_t(list + count - at) * sizeof(int32_t));
  *at = index;
  ++count;
}

void dirty_erase(BufferPool& p, int32_t index) {
  int32_t* list = buf_dirty_list(p);
  int32_t& count = buf_dirty_count(p);
  int32_t* at = std::lower_bound(list, list + count, index);
  if (at == list + count || *at != index) return;
  std::memmove(at, at + 1, size_t(list + count - at - 1) * sizeof(int32_t));
  --count;
}

// Mode-1 releases of this process since the write daemon was last woken.
int& changed_releases() {
  static int count = 0;
  return count;
}

// Ends one reference's use of its page.
void release_one(BufferPool& p, BlockRef& ref, BufRelease mode) {
  const int32_t i = db_buf_lookup(ref);
  ref.page = nullptr;
  if (i < 0) return;
  BufferDescriptor& d = p.descriptors[i];
  if (mode != release_unchanged) {
    // The write daemon computes the CRC when it writes the page.
    db_block_set_stored_crc(buf_page(p, i), 0);
    db_buf_count_change(p, i);
    // A page already queued stays queued: its list entry is still there.
    set_dirty(p, d, mode == release_changed || d.dirty == buf_queued ? buf_queued : buf_changed);
  }
  if (d.pins > 0) --d.pins;
  if (mode == release_changed) dirty_insert(p, i);
}

// Every 8th release into the dirty list raises the write daemon's flag.
void count_changed_release(BufferPool& p, BufRelease mode) {
  if (mode == release_changed && ++changed_releases() == kWakeEveryChangedRelease) {
    changed_releases() = 0;
    rt_event_raise_single(ev_wd_wake, db_buf_flush_due(p));
  }
}

}  // namespace

void db_buf_unpin(int32_t count, BlockRef* refs) {
  BufferPool& p = db_buf_pool_open();
  for (int32_t k = 0; k < count; ++k) {
    const int32_t i = db_buf_lookup(refs[k]);
    refs[k].page = nullptr;
    if (i < 0) continue;
    db_buf_count_change(p, i);
    if (p.descriptors[i].pins > 0) --p.descriptors[i].pins;
  }
}

void db_buf_release(BlockRef* refs, int32_t count, BufRelease mode) {
  if (count <= 0) return;
  BufferPool& p = db_buf_pool_open();
  for (int32_t k = 0; k < count; ++k) release_one(p, refs[k], mode);
  count_changed_release(p, mode);
}

bool db_buf_flush_due(BufferPool& p) {
  const int32_t queued = std::atomic_ref<int32_t>(buf_dirty_count(p)).load(std::memory_order_relaxed);
  return queued > 0 && queued >= p.count / 2;
}

void db_buf_queue_ref(const BlockRef& ref) {
  BufferPool& p = db_buf_pool_open();
  const int32_t i = db_buf_lookup(ref);
  if (i < 0) return;
  db_buf_count_change(p, i);
  set_dirty(p, p.descriptors[i], buf_queued);
  dirty_insert(p, i);
}

std::vector<int32_t> db_buf_take_dirty() {
  BufferPool& p = db_buf_pool_open();
  std::vector<int32_t> taken(buf_dirty_list(p), buf_dirty_list(p) + buf_dirty_count(p));
  buf_dirty_count(p) = 0;
  return taken;
}

void db_buf_mark_clean(int32_t index) {
  BufferPool& p = db_buf_pool_open();
  if (index < 0 || index >= p.count) return;
  dirty_erase(p, index);
  set_dirty(p, p.descriptors[index], buf_clean);
}

BlockRefGuard::~BlockRefGuard() {
  for (int32_t k = 0; k < count_; ++k)
    if (refs_[k].page) db_buf_unpin(1, &refs_[k]);
}

void BlockRefGuard::release(BufRelease mode) {
  // Only what was fetched: a reference without a page may name a block someone else
  // holds in the pool. No allocation here: a release may follow an operation's first
  // change, after which nothing may fail.
  BufferPool& p = db_buf_pool_open();
  bool any = false;
  for (int32_t k = 0; k < count_; ++k) {
    if (!refs_[k].page) continue;
    release_one(p, refs_[k], mode);
    any = true;
  }
  count_ = 0;
  if (any) count_changed_release(p, mode);
}

}  // namespace kovra
