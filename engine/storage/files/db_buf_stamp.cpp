// The change counts of the pool's pages and the stamps taken from them.
#include <cstring>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

// Order-list words: 2 and 3 the pool's count, from 4 on one per page.
constexpr int32_t kPoolChangesWord = 2;
constexpr int32_t kPageChangesWord = 4;

uint64_t pool_changes(const BufferPool& p) {
  uint64_t changes = 0;
  std::memcpy(&changes, p.order + kPoolChangesWord, sizeof changes);
  return changes;
}

void set_pool_changes(BufferPool& p, uint64_t changes) {
  std::memcpy(p.order + kPoolChangesWord, &changes, sizeof changes);
}

bool has_page_count(const BufferPool& p, int32_t index) { return index >= 0 && index < p.count - kPageChangesWord; }

uint32_t& page_changes(const BufferPool& p, int32_t index) {
  return *reinterpret_cast<uint32_t*>(p.order + kPageChangesWord + index);
}

}  // namespace

void db_buf_count_change(BufferPool& p, int32_t index) {
  set_pool_changes(p, pool_changes(p) + 1);
  if (has_page_count(p, index)) ++page_changes(p, index);
}

void db_buf_count_change_all(BufferPool& p) {
  // A page count wraps only after 2^32 changes, and a stamp holds only while the pool
  // counted fewer since it was taken: this jump ends every stamp at once.
  set_pool_changes(p, pool_changes(p) + (uint64_t(1) << 32));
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
  stamp.page_changes = page_changes(p, index);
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
  return d.state == buf_valid && d.database == stamp.database && d.block == stamp.block &&
         page_changes(p, stamp.index) == stamp.page_changes;
}

bool db_buf_stamp_renew(BufStamp& stamp) {
  if (!db_buf_stamp_holds(stamp)) return false;
  stamp.changes = pool_changes(db_buf_pool_mapped());
  return true;
}

}  // namespace kovra
