// The change counts of the pool's pages and the stamps taken from them.
#include <cstring>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/shared/db_tree_stripes.h"

namespace kovra {

namespace {

// The counts are counted up by atomic adds, by whoever changes a page; the descriptor
// words a stamp is checked against are stored whole under the pool lock. A stamp check
// reads them without any lock (a read that answers from this process's copies of pages
// alone): every one is a single aligned word, loaded whole.
template <class T>
T load(const T& word) {
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

uint64_t& epoch_word(const BufferPool& p) { return p.locks->epoch.count; }
uint64_t& shard_word(const BufferPool& p, int32_t shard) { return p.locks->shards[shard].count; }

bool has_page_count(const BufferPool& p, int32_t index) { return index >= 0 && index < p.count - kBufPageChangesWord; }

// Returns the page's new count (0 for a page without one).
uint32_t count_page(BufferPool& p, int32_t index) {
  return has_page_count(p, index) ? __atomic_add_fetch(&buf_page_changes(p, index), 1, __ATOMIC_ACQ_REL) : 0;
}

// A stamp of a page that may be a data block holds only while the counts it stands on went
// up by fewer than this: a page's count wraps after 2^32 changes, and sharers, which
// count a change in the shard once every kSharedChangesPerShardCount of a page's changes,
// raise the counts by at least 2^32 / kSharedChangesPerShardCount meanwhile.
constexpr uint64_t kDataStampMoves = (uint64_t(1) << 32) / kSharedChangesPerShardCount;

}  // namespace

// The page's count goes up before the shard's or the epoch's. A check without the lock
// reads the shard and epoch first and the page's count after: one that sees the new
// shard or epoch count sees the page's new count too and fails, so a renewal never
// moves a stamp past a change whose page count it missed (the stamp would then hold,
// its counts current, for bytes it does not stand for).
// invariant S2: the page's count first, then the shard's or the epoch's; invariant S3: the shard of
// the section's tree, else the epoch.
// A change in a shared section is of its latched data block: counted on the page alone,
// and in the shard once every kSharedChangesPerShardCount of the page's changes.
void db_buf_count_change(BufferPool& p, int32_t index) {
  const uint32_t page = count_page(p, index);
  if (t_buf_shared && page % kSharedChangesPerShardCount != 0) return;
  __atomic_fetch_add(t_buf_shard >= 0 ? &shard_word(p, t_buf_shard) : &epoch_word(p), 1, __ATOMIC_ACQ_REL);
}

// invariant S3: a change of what a page holds goes into the epoch.
void db_buf_count_identity_change(BufferPool& p, int32_t index) {
  count_page(p, index);
  __atomic_fetch_add(&epoch_word(p), 1, __ATOMIC_ACQ_REL);
}

// invariant S4: ends every stamp (a dead owner's clean-up, S1).
void db_buf_count_change_all(BufferPool& p) {
  // A page count wraps only after 2^32 changes, and a stamp holds only while its counts
  // went up by fewer since it was taken: this jump ends every stamp at once.
  __atomic_fetch_add(&epoch_word(p), uint64_t(1) << 32, __ATOMIC_ACQ_REL);
}

BufStamp db_buf_stamp(const uint8_t* page) {
  const BufferPool& p = db_buf_pool_mapped();
  BufStamp stamp;
  if (!p.pages || page < p.pages || page >= p.pages + size_t(p.count) * kBlockSize) return stamp;
  const int32_t index = int32_t((page - p.pages) / kBlockSize);
  const BufferDescriptor& d = p.descriptors[index];
  if (!has_page_count(p, index) || d.state != buf_valid) return stamp;
  stamp.attachment = p.attachment;
  // invariant S3: the stamp stands on the thread's shard (every shard outside a stripe).
  stamp.shard = t_buf_shard;
  stamp.epoch = load(epoch_word(p));
  stamp.changes = buf_shard_changes(p, stamp.shard);
  stamp.block = d.block;
  stamp.database = d.database;
  stamp.index = index;
  stamp.page_changes = load(buf_page_changes(p, index));
  // invariant S3: sharers change data blocks alone. The block's kind changes only with
  // what the page holds (the epoch) or under the stripe alone (the shard), which a stamp
  // taken meanwhile stands on.
  stamp.data = __atomic_load_n(reinterpret_cast<const uint16_t*>(p.pages + size_t(index) * kBlockSize + 4), __ATOMIC_RELAXED) !=
               blk_pointer;
  return stamp;
}

namespace {

// Whether the stamp holds with the counts it stands on as they read now.
// invariant S4: what a stamp promises, and its 2^32 bound.
bool holds_at(const BufferPool& p, const BufStamp& stamp, uint64_t epoch, uint64_t changes) {
  const uint64_t moves = (epoch - stamp.epoch) + (changes - stamp.changes);
  // The epoch unchanged, the page holds the same block.
  if (moves == 0) return !stamp.data || db_buf_stamp_page_unchanged(stamp, p);
  // The page's count equal again after 2^32 or more of its changes is ruled out by the
  // counts the stamp stands on, which went up by at least as much (by a share of it when
  // sharers may have changed the page).
  if (moves >= (stamp.data ? kDataStampMoves : uint64_t(1) << 32)) return false;
  const BufferDescriptor& d = p.descriptors[stamp.index];
  return load(d.state) == buf_valid && load(d.database) == stamp.database && load(d.block) == stamp.block &&
         db_buf_stamp_page_unchanged(stamp, p);
}

}  // namespace

bool db_buf_stamp_holds(const BufStamp& stamp) {
  const BufferPool& p = db_buf_pool_mapped();
  if (stamp.attachment == 0 || stamp.attachment != p.attachment) return false;
  return holds_at(p, stamp, load(epoch_word(p)), buf_shard_changes(p, stamp.shard));
}

bool db_buf_stamp_renew(BufStamp& stamp) {
  // The counts before the check: a change counted while the check runs, without a
  // lock, is still after it.
  const BufferPool& p = db_buf_pool_mapped();
  if (stamp.attachment == 0 || stamp.attachment != p.attachment) return false;
  // invariant S2: the shard and epoch counts are read before the page's.
  const uint64_t epoch = load(epoch_word(p)), changes = buf_shard_changes(p, stamp.shard);
  if (!holds_at(p, stamp, epoch, changes)) return false;
  stamp.epoch = epoch;
  stamp.changes = changes;
  return true;
}

bool db_buf_stamps_renew_from(BufStamp* stamps, int32_t count, bool standing, int32_t from) {
  const BufferPool& p = db_buf_pool_mapped();
  const BufStamp first = stamps[0];
  for (int32_t i = from; i < count; ++i) {
    BufStamp& stamp = stamps[i];
    const bool together = standing && stamp.attachment == first.attachment && stamp.epoch == first.epoch &&
                          stamp.changes == first.changes && stamp.shard == first.shard;
    if (together && (!stamp.data || db_buf_stamp_page_unchanged(stamp, p))) continue;
    if (!db_buf_stamp_renew(stamp)) return false;
  }
  return true;
}

}  // namespace kovra
