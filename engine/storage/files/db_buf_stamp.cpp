// The change counts of the pool's pages and the stamps taken from them.
#include <cstring>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

// Order-list words: 2 and 3 the pool's count, from 4 on one per page.
constexpr int32_t kPoolChangesWord = 2;
constexpr int32_t kPageChangesWord = 4;

// The counts are counted up by atomic adds, by whoever changes a page; the descriptor
// words a stamp is checked against are stored whole under the pool lock. A stamp check
// reads them without any lock (a read that answers from this process's copies of pages
// alone): every one is a single aligned word, loaded whole.
template <class T>
T load(const T& word) {
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

uint64_t& pool_changes_word(const BufferPool& p) {
  return *reinterpret_cast<uint64_t*>(p.order + kPoolChangesWord);
}

uint64_t pool_changes(const BufferPool& p) { return load(pool_changes_word(p)); }


bool has_page_count(const BufferPool& p, int32_t index) { return index >= 0 && index < p.count - kPageChangesWord; }

uint32_t& page_changes(const BufferPool& p, int32_t index) {
  return *reinterpret_cast<uint32_t*>(p.order + kPageChangesWord + index);
}

}  // namespace

void db_buf_count_change(BufferPool& p, int32_t index) {
  __atomic_fetch_add(&pool_changes_word(p), 1, __ATOMIC_ACQ_REL);
  if (has_page_count(p, index)) __atomic_fetch_add(&page_changes(p, index), 1, __ATOMIC_ACQ_REL);
}

void db_buf_count_change_all(BufferPool& p) {
  // A page count wraps only after 2^32 changes, and a stamp holds only while the pool
  // counted fewer since it was taken: this jump ends every stamp at once.
  __atomic_fetch_add(&pool_changes_word(p), uint64_t(1) << 32, __ATOMIC_ACQ_REL);
}

BufStamp db_buf_stamp(const uint8_t* page) {
  const BufferPool& p = db_buf_pool_mapped();
  BufStamp stamp;
  if (!p.pages || page < p.pages || page >= p.pages + size_t(p.count) * kBlockSize) return stamp;
  const int32_t index = int32_t((page - p.pages) / kBlockSize);
  const BufferDescriptor& d = p.descriptors[index];
  if (!has_page_count(p, index) || d.state != buf_valid) return stamp;
  stamp.attachment = p.attachment;
  stamp.changes = pool_changes(p);
  stamp.block = d.block;
  stamp.database = d.database;
  stamp.index = index;
  stamp.page_changes = load(page_changes(p, index));
  return stamp;
}

bool db_buf_stamp_holds(const BufStamp& stamp) {
  const BufferPool& p = db_buf_pool_mapped();
  if (stamp.attachment == 0 || stamp.attachment != p.attachment) return false;
  const uint64_t now = pool_changes(p);
  if (now == stamp.changes) return true;
  // The page's count equal again after 2^32 or more of its changes is ruled out by the
  // pool's count, which went up by at least as much.
  if (now - stamp.changes >= (uint64_t(1) << 32)) return false;
  const BufferDescriptor& d = p.descriptors[stamp.index];
  return load(d.state) == buf_valid && load(d.database) == stamp.database && load(d.block) == stamp.block &&
         load(page_changes(p, stamp.index)) == stamp.page_changes;
}

bool db_buf_stamp_renew(BufStamp& stamp) {
  // The pool's count before the check: a change counted while the check runs, without
  // mutex_cache, is still after it.
  const BufferPool& p = db_buf_pool_mapped();
  const uint64_t before = stamp.attachment == p.attachment && p.order ? pool_changes(p) : 0;
  if (!db_buf_stamp_holds(stamp)) return false;
  stamp.changes = before;
  return true;
}

}  // namespace kovra
