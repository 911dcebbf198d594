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

// The dirty marks, the count of changed pages and the dirty list change under the pool
// lock.
void set_dirty(BufferPool& p, BufferDescriptor& d, BufDirty mark) {
  if (d.dirty == buf_clean && mark != buf_clean) ++buf_changed_pages(p);
  if (d.dirty != buf_clean && mark == buf_clean) --buf_changed_pages(p);
  d.dirty = mark;
}

// Binary search in the ascending list; an index already there is not added again. The
// count is stored whole: the write daemon's wake test reads it without the lock.
void dirty_insert(BufferPool& p, int32_t index) {
  int32_t* list = buf_dirty_list(p);
  std::atomic_ref<int32_t> count(buf_dirty_count(p));
  const int32_t n = count.load(std::memory_order_relaxed);
  int32_t* at = std::lower_bound(list, list + n, index);
  if (at != list + n && *at == index) return;
  std::memmove(at + 1, at, size_t(list + n - at) * sizeof(int32_t));
  *at = index;
  count.store(n + 1, std::memory_order_relaxed);
}

void dirty_erase(BufferPool& p, int32_t index) {
  int32_t* list = buf_dirty_list(p);
  std::atomic_ref<int32_t> count(buf_dirty_count(p));
  const int32_t n = count.load(std::memory_order_relaxed);
  int32_t* at = std::lower_bound(list, list + n, index);
  if (at == list + n || *at != index) return;
  std::memmove(at, at + 1, size_t(list + n - at - 1) * sizeof(int32_t));
  count.store(n - 1, std::memory_order_relaxed);
}

// Pin - 1, never below 0.
void unpin_one(BufferDescriptor& d) {
  std::atomic_ref<int32_t> pins(d.pins);
  int32_t seen = pins.load(std::memory_order_relaxed);
  while (seen > 0 && !pins.compare_exchange_weak(seen, seen - 1, std::memory_order_release)) {
  }
}

// Whether a changed release must change the page's dirty mark or the dirty list, which
// takes the pool lock: not when the page is queued already (it is in the dirty list, or
// a flush took the list and queues the page again when it differs from the flush's copy),
// nor, for a release that queues nothing, when it is marked changed already. A mark
// leaves "queued" or "changed" only where no holder of a page runs (a flush settling its
// copies, a restore dropping pages), so the mark read here without the lock is the one
// the lock would show.
bool marks_page(const BufferDescriptor& d, BufRelease mode) {
  const int32_t dirty = std::atomic_ref<const int32_t>(d.dirty).load(std::memory_order_relaxed);
  return dirty == buf_clean || (mode == release_changed && dirty != buf_queued);
}

// Ends the use of the references' pages (`fetched_only`: of those that hold a page); true
// when there was any. A changed page gets CRC word 0 and its change counted, then its
// dirty mark (and list entry) under the pool lock, held once for all that need it, and
// only then loses the pin: a victim search never takes a changed page not marked yet.
// Nothing in it can fail.
bool release_refs(BufferPool& p, BlockRef* refs, int32_t count, BufRelease mode, bool fetched_only) {
  bool any = false, locked = false;
  for (int32_t k = 0; k < count; ++k) {
    if (fetched_only && !refs[k].page) continue;
    any = true;
    const int32_t i = db_buf_lookup(refs[k]);
    refs[k].page = nullptr;
    if (i < 0) continue;
    BufferDescriptor& d = p.descriptors[i];
    if (mode != release_unchanged) {
      // The write daemon computes the CRC when it writes the page.
      db_block_set_stored_crc(buf_page(p, i), 0);
      // invariant S1: counted before the section's lock goes.
      db_buf_count_change(p, i);
      if (marks_page(d, mode)) {
        if (!locked) db_buf_lock(p);
        locked = true;
        // invariant P3: the dirty marks and list under the pool lock.
        // A page already queued stays queued: its list entry is still there.
        set_dirty(p, d, mode == release_changed || d.dirty == buf_queued ? buf_queued : buf_changed);
        if (mode == release_changed) dirty_insert(p, i);
      }
    }
    unpin_one(d);
  }
  if (locked) db_buf_unlock(p);
  return any;
}

// Every 8th release into the dirty list raises the write daemon's flag.
void count_changed_release(BufferPool& p, BufRelease mode) {
  if (mode == release_changed && ++p.changed_releases == kWakeEveryChangedRelease) {
    p.changed_releases = 0;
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
    // invariant S1: an unpin counts a change (the page may have been written).
    db_buf_count_change(p, i);
    unpin_one(p.descriptors[i]);
  }
}

void db_buf_release(BlockRef* refs, int32_t count, BufRelease mode) {
  if (count <= 0) return;
  BufferPool& p = db_buf_pool_open();
  release_refs(p, refs, count, mode, false);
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
  // invariant S1: a page queued is counted.
  db_buf_count_identity_change(p, i);
  const BufLockGuard lock(p);
  set_dirty(p, p.descriptors[i], buf_queued);
  dirty_insert(p, i);
}

std::vector<int32_t> db_buf_take_dirty() {
  BufferPool& p = db_buf_pool_open();
  const BufLockGuard lock(p);
  std::vector<int32_t> taken(buf_dirty_list(p), buf_dirty_list(p) + buf_dirty_count(p));
  std::atomic_ref<int32_t>(buf_dirty_count(p)).store(0, std::memory_order_relaxed);
  return taken;
}

void db_buf_mark_clean(int32_t index) {
  BufferPool& p = db_buf_pool_open();
  if (index < 0 || index >= p.count) return;
  const BufLockGuard lock(p);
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
  const bool any = release_refs(p, refs_, count_, mode, true);
  count_ = 0;
  if (any) count_changed_release(p, mode);
}

}  // namespace kovra
