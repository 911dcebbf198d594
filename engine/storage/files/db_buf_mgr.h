// The shared buffer pool: N pages of database blocks in shared memory, shared by every
// process of the instance. A process fetches a block (pinning its page), reads or
// changes the page in place and releases it, saying whether it changed it; changed
// pages wait in the dirty list until the write daemon writes them. The pool's own
// operations are safe for several processes at once: a page hit pins with one atomic add
// and takes no lock, while misses, the free list, the hash chains and the dirty list
// are changed under the pool lock (db_buf_lock.cpp). Storage operations still run
// under mutex_cache (admission, the pins of a dead owner: db_buf_admit.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_tree_stripes.h"

namespace kovra {

inline constexpr int32_t kBufHashBuckets = 4096;
inline constexpr uint64_t kBufHashMask = 0xFFF;
inline constexpr uint64_t kBufNoBlock = ~uint64_t(0);

enum BufState : int32_t {
  buf_valid = 1,       // the page holds the block
  buf_not_loaded = 2,  // free, or its read has not finished
};

enum BufDirty : int32_t {
  buf_clean = 0,
  buf_changed = 1,  // changed, not in the dirty list
  buf_queued = 2,   // changed and in the dirty list
};

// While a victim search, a miss or a discard has claimed a page, its pins hold this
// (plus the passing adds of hits, which see a negative count and take theirs back).
inline constexpr int32_t kBufPinsTaken = INT32_MIN / 2;

// One per page (40 bytes, index = page number). Of the two words the stored layout
// leaves zero, the first holds the page's use count for the clock of the victim search,
// the second is kept at -1.
//
// Pins change only by atomic adds and compare-exchanges, without the pool lock. A hit
// adds 1 first and then checks that the descriptor still holds its block and is valid;
// a claim takes the page only by a compare-exchange of its pins from 0 to
// kBufPinsTaken, so a page being pinned is never taken, and the claimer changes the
// identity words (database, block, state) only while it holds the claim. A page's
// identity is therefore stable while a pin is held on it.
// A page read or made new starts with a use count of 1, each hit adds one up to this
// limit, and each pass of the clock hand takes one away: a page used again after it came
// in outlives one that was not.
inline constexpr int32_t kBufUseMax = 2;

struct BufferDescriptor {
  int32_t pins;      // current users of the page, or kBufPinsTaken while claimed
  int32_t used;      // the clock's use count, 0 to kBufUseMax; -1 when free
  int32_t database;  // -1 when unused
  int32_t reserved;  // -1
  uint64_t block;    // kBufNoBlock when unused
  int32_t state;     // BufState
  int32_t dirty;     // BufDirty; changed under the pool lock
  int32_t next;      // hash chain or free list, -1 = end; changed under the pool lock
  int32_t prev;      // -1 = none
};
static_assert(sizeof(BufferDescriptor) == 40);
static_assert(offsetof(BufferDescriptor, database) == 8);
static_assert(offsetof(BufferDescriptor, block) == 16);
static_assert(offsetof(BufferDescriptor, state) == 24);
static_assert(offsetof(BufferDescriptor, dirty) == 28);
static_assert(offsetof(BufferDescriptor, next) == 32);
static_assert(offsetof(BufferDescriptor, prev) == 36);

// Directly after the descriptors.
struct BufferHashTable {
  int32_t free_head;               // -1 = empty
  int32_t heads[kBufHashBuckets];  // chain of block AND 0xFFF, -1 = empty
};
static_assert(sizeof(BufferHashTable) == 16388);

// The order-list area keeps its size (N*8 + 12 bytes of int32 words):
//   0            number of pages whose dirty mark is not clean (admission counts on it)
//   1            the pool lock: owner process id, kMutexWaitersBit while a waiter may
//                sleep on it, 0 when free
//   2, 3         left zero (the change counts are kept with the storage locks)
//   4 .. N-1     the change counts (uint32) of pages 0 .. N-5, spread (db_buf_stamp.cpp);
//                the last four pages have none
//   N            the clock hand: the position (buf_spread) the next victim search looks at
//                first
//   N+1          descriptors in hash chains (pages that hold a block)
//   N+2          entries in the dirty list
//   N+3 .. 2N+2  the dirty list: descriptor indices, ascending, without duplicates
struct BufferPool {
  NamedSharedMemory pages_area;        // "%sKVRcp-%s": N*8192
  NamedSharedMemory descriptors_area;  // "%sKVRcd-%s": N*40 + 16388
  NamedSharedMemory order_area;        // "%sKVRco-%s": N*8 + 12
  int32_t count = 0;                   // N
  uint8_t* pages = nullptr;
  BufferDescriptor* descriptors = nullptr;
  BufferHashTable* hash = nullptr;
  int32_t* order = nullptr;  // the order-list words
  StorageLocks* locks = nullptr;  // the change shards and epoch beside the mutex table
  uint64_t attachment = 0;   // this process's mappings of the pool so far, this one included
  // Chunks of pages this process has mapped in (see kBufMapChunkPages), one flag each,
  std::vector<uint8_t> chunk_mapped;
  // and pages it has mapped in alone, outside those chunks (BufScatteredUse; empty until
  // the first such use).
  std::vector<uint8_t> page_mapped;
  // Releases of changed pages by this process since it last woke the write daemon
  // (every kWakeEveryChangedRelease-th one wakes it), counted anew for each mapping.
  int32_t changed_releases = 0;
};

// The first use of a page by a process maps its whole chunk of pages in one call: a
// first touch of each page on its own is a fault, dear on some virtual machines.
inline constexpr int32_t kBufMapChunkPages = 64;

// While one lives on this thread, the first use of a page whose chunk this process has
// not mapped in maps that page alone (one call for its bytes, the chunk left as it
// was): for work that uses pages scattered over the whole pool a few times each, such as
// a KILL's sections, to which mapping a chunk for each page costs more than it saves.
class BufScatteredUse {
 public:
  BufScatteredUse();
  BufScatteredUse(const BufScatteredUse&) = delete;
  BufScatteredUse& operator=(const BufScatteredUse&) = delete;
  ~BufScatteredUse();
};

// The order in which the clock's hand and a new pool's free list pass the pages: within
// each whole run of 64 pages, every eighth one after another, so that pages taken one
// after another (by different processes, for different trees) keep their descriptors
// and change counts on different cache lines. A permutation of 0 .. N-1; the hand word
// holds the position in it.
inline int32_t buf_spread(const BufferPool& p, int32_t k) {
  if (k >= p.count / 64 * 64) return k;
  return (k & ~63) | ((k & 7) << 3) | ((k >> 3) & 7);
}

inline int32_t& buf_changed_pages(BufferPool& p) { return p.order[0]; }
inline int32_t& buf_lock_word(BufferPool& p) { return p.order[1]; }
inline int32_t& buf_clock_hand(BufferPool& p) { return p.order[p.count]; }
inline int32_t& buf_hashed_count(BufferPool& p) { return p.order[p.count + 1]; }
inline int32_t& buf_dirty_count(BufferPool& p) { return p.order[p.count + 2]; }
inline int32_t* buf_dirty_list(BufferPool& p) { return p.order + p.count + 3; }
inline uint8_t* buf_page(BufferPool& p, int32_t index) { return p.pages + size_t(index) * 8192; }

// ---- the pool lock ----------------------------------------------------------------------
// A short lock of the pool's own, in order-list word 1 (the mutex table's ten slots are a
// layout other programs read): it covers taking a page for a block the pool does not
// hold (the free list, the clock hand, the hash chains, the read into the claimed page),
// the dirty marks and list, and the bookkeeping counts. It is not recursive and nothing
// waits for anything else while holding it, so its waits run no safe-point or Ctrl-C
// check. A waiter spins briefly, then sleeps in the kernel on the word; one that sees the
// same owner hold it over a whole 100 ms slice asks whether that process has ended and
// then repairs the pool itself (db_buf_lock_release_dead_owner).
void db_buf_lock(BufferPool& p);
void db_buf_unlock(BufferPool& p);
// When `dead` holds the pool lock: takes it over, rebuilds the free list, the hash chains,
// the hashed and changed counts and the dirty list from the descriptors (the dead owner
// may have stopped half-way through changing them), frees the pages it had claimed, counts
// a change of every page and lets the lock go. False when `dead` does not hold it. Also
// for this process's own id when it opens the pool and finds the lock held under it: a
// process that had the id before died holding it.
bool db_buf_lock_release_dead_owner(BufferPool& p, pid_t dead);

// Holds the pool lock for a scope.
class BufLockGuard {
 public:
  explicit BufLockGuard(BufferPool& p) : pool_(p) { db_buf_lock(p); }
  BufLockGuard(const BufLockGuard&) = delete;
  BufLockGuard& operator=(const BufLockGuard&) = delete;
  ~BufLockGuard() { db_buf_unlock(pool_); }

 private:
  BufferPool& pool_;
};

// A caller's handle of one block, on its stack.
struct BlockRef {
  int32_t database = -1;
  uint64_t block = 0;
  uint8_t* page = nullptr;  // null while not fetched
};

enum BufRelease : int32_t {
  release_changed_unqueued = 0,  // changed, the caller queues it later
  release_changed = 1,           // changed: into the dirty list
  release_unchanged = 2,
};

// Creates (first opener) or attaches the three areas, once per process; N comes from
// the ServerBlock, which gets the pool size (N*8192) and N written back. Failures throw
// `exception` with message 27, 28 or 29.
BufferPool& db_buf_pool_open();
void db_buf_pool_close();

// The descriptor of the block, or -1: from the page pointer when the reference holds
// one (and that page still holds the block), else from the hash chain.
int32_t db_buf_lookup(const BlockRef& ref);

// The block's page, read from its data file if needed; pin + 1. Never waits for a page
// (admission made sure there is one): with every page pinned or changed it raises
// DATABASE. Before a read it waits while the write daemon freezes reads (safe point,
// Ctrl-C). A failed read or a stored CRC that does not match raises DATABASE and puts
// the page at the head of the free list, so the next fetch reads into it again. A
// database outside the table raises M26 (NAMESPACE).
uint8_t* db_buf_fetch(const BlockRef& ref);
// Pins the page the reference holds while that page still holds its block (the hit
// of a fetch, without a read); false, nothing pinned, when it does not.
bool db_buf_pin_held(const BlockRef& ref);
// db_buf_fetch, the page kept in the reference; the array form for `count` references.
void db_buf_ref_fetch(BlockRef& ref);
void db_buf_ref_fetch(BlockRef* refs, int32_t count);

// The page of a block just allocated, zero-filled and pinned, without reading the file:
// its old content is dead, so there is no read to fail and no wait for a frozen pool.
uint8_t* db_buf_fetch_new(const BlockRef& ref);
void db_buf_ref_fetch_new(BlockRef& ref);
// The page a new block `ref` would take as things stand (db_buf_fetch_new): the page
// still holding that block, else the free list's first, else the clock's next victim
// near the hand; -1 when none is seen. Read without the pool lock: a hint, which another
// process's fetch may overtake. `ref.block` 0: not known.
int32_t db_buf_page_for_new(const BlockRef& ref);
// Reads a byte of each memory page of the page db_buf_page_for_new names, without the
// pool lock and without a pin: a process's first touch of a shared page is costly here,
// and a caller about to take a tree's stripe alone for a split pays it before, not while
// every sharer of the stripe waits. Changes nothing shared.
void db_buf_touch_for_new(const BlockRef& ref);
// Copies the page that holds the block (kBlockSize bytes, db_buf_copy_page) into `out`
// without a pin or the pool lock, for a look that needs no exact answer: false when the
// pool does not hold it; the copy may mix the block's bytes before and after a change
// made meanwhile, or be of another block when the page was taken at once.
bool db_buf_copy_unpinned(const BlockRef& ref, uint8_t* out);

// Copies the page of a fetched reference (kBlockSize bytes) into `out` through the
// pool's shared object, not through this process's view of the page, which stays
// untouched: a page only read once is cheaper copied where a process's first touch of
// a shared page is costly. Copies from the view when the object cannot be read.
void db_buf_copy_page(const BlockRef& ref, uint8_t* out);

// The bytes of `count` blocks of a database as they are now, into `out` (count *
// kBlockSize, in the order given), for a caller whose section keeps the blocks from
// changing and that needs them once (the blocks a KILL frees): a block the pool holds is
// copied from its page (db_buf_copy_page); the others are read from the data files
// without taking pool pages, each run of adjacent block numbers within one file in one
// read (block numbers taken in ascending order), and their stored CRC checked. A failed
// read or a CRC that does not match is logged and raises DATABASE. Waits first while the
// write daemon freezes reads (db_buf_wait_write_freeze). A database outside the table
// raises M26 (NAMESPACE). (db_buf_read.cpp)
void db_buf_read_blocks(int32_t database, const uint64_t* blocks, int32_t count, uint8_t* out);
// While the write daemon freezes reads, with the safe-point and Ctrl-C checks.
void db_buf_wait_write_freeze();

// The block's 8192 bytes as they are now, under mutex_cache held by the caller: the
// pool's page when the pool holds the block (a changed page's CRC word is 0), else the
// bytes in its data file, read without admitting the block to the pool, so a block whose
// stored CRC is wrong can be looked at (db_buf_peek.cpp). No pin is taken. DATABASE
// when the file cannot be read.
void db_buf_peek_block(int32_t database, uint64_t block, uint8_t* out);

// Pin - 1 (not below 0) for each reference found in the pool; the page pointers are
// cleared.
void db_buf_unpin(int32_t count, BlockRef* refs);
// Ends the use of fetched blocks (count <= 0: nothing). Changed pages get CRC word 0;
// release_changed puts them in the dirty list and every 8th such release of the
// process raises ev_wd_wake; it wakes the write daemon in the kernel only when a flush
// is due (below), as the daemon acts on nothing else: it finds the flag within its wait
// slice anyway. The page pointers are cleared.
void db_buf_release(BlockRef* refs, int32_t count, BufRelease mode);
// True when the dirty list holds at least half as many pages as the pool (and not
// none): the write daemon flushes at once from then on. Read without mutex_cache too.
bool db_buf_flush_due(BufferPool& p);
// Puts the block's page into the dirty list (nothing when it is not in the pool).
void db_buf_queue_ref(const BlockRef& ref);

// The write side (the write daemon, the test flush): takes the whole dirty list (the
// pool's list is empty afterwards), and marks a page written (clean).
std::vector<int32_t> db_buf_take_dirty();
void db_buf_mark_clean(int32_t index);
// Drops every page of the database's blocks from `first_block` on, changed or not, out
// of the dirty list too (a file cut back to a smaller size): a write flush that copied
// one of them finds its descriptor changed and leaves it. Under mutex_cache; returns the
// pages dropped.
int32_t db_buf_drop_beyond(int32_t database, uint64_t first_block);

// The pool as this process mapped it (null pages when it did not).
const BufferPool& db_buf_pool_mapped();

// ---- change stamps ------------------------------------------------------------------
// Everything that changes a page's bytes after its CRC word counts as a change of the
// page: a changed release, a page queued by the write side, a block read into it, a new
// block's zeroed page, a page discarded, and an unpin (it may end an operation an error
// cut short). The clean-up of a dead owner of mutex_cache counts a change of every page.
// A stamp holds later only while the page holds the same block and has not changed
// since; the caller must know that no change of its own is under way (its own changes
// count only when released). Each page has a count in the order-list area; beside them,
// so that writers of different trees share no counter, a change is also counted in one
// of kChangeShards shard counts or in the epoch count (the mutex table's object,
// db_tree_stripes.h): a change of a page's bytes made under a tree's stripe held alone in
// the stripe's shard, every other change and every change of what a page holds (a read, a
// new block, a discard) in the epoch. A change made under a stripe held shared (of the one
// data block its latch holds) is counted on its page alone, and in the shard only when the
// page's count reaches a multiple of kSharedChangesPerShardCount: writers of one tree's
// different data blocks then write no common counter, and a stamp of a pointer block (no
// sharer changes one) stands on counts they leave alone. A stamp taken under a tree's
// stripe, or for a tree named by the thread's shard (db_buf_set_shard: an unlocked read),
// stands on that shard and the epoch; any other on every shard and the epoch: while those
// are unchanged a pointer block's page is too; any other page's stamp (`data`) also stands
// on the page's own count. A change is counted before the stripe, the data block's latch
// or mutex_cache goes, so a check made without a lock (the counts and the page's
// descriptor words are each loaded whole) sees every change released before it; a change
// still under way has not happened yet for such a check, which may answer from copies of
// the bytes as they were before it.
struct BufStamp {
  uint64_t attachment = 0;  // 0: no stamp (the page is no pool page, or has no count)
  uint64_t epoch = 0;       // the epoch count when taken
  uint64_t changes = 0;     // the shard's count (no shard: the sum of all) when taken
  uint64_t block = 0;
  int32_t database = -1;
  int32_t index = -1;
  uint32_t page_changes = 0;
  int32_t shard = -1;
  bool data = false;  // the page held no pointer block: sharers' changes of it are counted on it alone
};
// The stamp of a page of the pool as it is now; an empty stamp for any other memory.
// Never opens the pool.
BufStamp db_buf_stamp(const uint8_t* page);
// Whether the stamp still holds (see above).
bool db_buf_stamp_holds(const BufStamp& stamp);
// Brings a stamp that still holds up to the counts now (it stands for the same bytes,
// and db_buf_stamp_unchanged sees it as taken now); false, the stamp untouched, when it
// no longer holds. Without a lock, the counts taken are the ones before the check.
bool db_buf_stamp_renew(BufStamp& stamp);
// The count a stamp of `shard` stands on besides the epoch: its shard's, or with none
// every shard's.
// invariant S3: a stamp of no tree stands on every shard.
inline uint64_t buf_shard_changes(const BufferPool& p, int32_t shard) {
  if (shard >= 0) return __atomic_load_n(&p.locks->shards[shard].count, __ATOMIC_ACQUIRE);
  uint64_t sum = 0;
  for (const ChangeCount& count : p.locks->shards) sum += __atomic_load_n(&count.count, __ATOMIC_ACQUIRE);
  return sum;
}
// Order-list words from 4 on: one change count per page.
inline constexpr int32_t kBufPageChangesWord = 4;
// Page `index`'s change count (a page with one, so the pool has more than
// kBufPageChangesWord pages): within each whole run of 256, page j's at j * 17 modulo 256,
// so that the counts of pages taken one after another (buf_spread) lie on different cache
// lines.
inline uint32_t& buf_page_changes(const BufferPool& p, int32_t index) {
  const int32_t spread =
      index < ((p.count - kBufPageChangesWord) & ~255) ? (index & ~255) | ((index * 17) & 255) : index;
  return *reinterpret_cast<uint32_t*>(p.order + kBufPageChangesWord + spread);
}
// Whether the page's own count is as the stamp found it (not asked of a pointer block's).
inline bool db_buf_stamp_page_unchanged(const BufStamp& stamp, const BufferPool& p) {
  return __atomic_load_n(&buf_page_changes(p, stamp.index), __ATOMIC_ACQUIRE) == stamp.page_changes;
}
// Whether none of the counts the stamp stands on changed since it was taken: then it
// holds, and so do the pointer blocks' stamps taken with it on the same shard.
inline bool db_buf_stamp_unchanged(const BufStamp& stamp, const BufferPool& p) {
  if (stamp.attachment != p.attachment || stamp.attachment == 0) return false;
  // invariant S2: the epoch and shard counts before the page's.
  return __atomic_load_n(&p.locks->epoch.count, __ATOMIC_ACQUIRE) == stamp.epoch &&
         buf_shard_changes(p, stamp.shard) == stamp.changes && (!stamp.data || db_buf_stamp_page_unchanged(stamp, p));
}
// Checks the stamps of pages taken together (a path's), the first one first, and renews
// those whose counts moved; false at the first that no longer holds (those before it may
// be renewed already). While the first one's counts stand, the others taken with the same
// counts need no more than their pages' own counts looked at.
bool db_buf_stamps_renew_from(BufStamp* stamps, int32_t count, bool standing, int32_t from);
inline bool db_buf_stamps_renew(BufStamp* stamps, int32_t count) {
  const BufferPool& p = db_buf_pool_mapped();
  const BufStamp& first = stamps[0];
  // invariant S2: the counts before the pages' own.
  const bool standing = first.attachment != 0 && first.attachment == p.attachment &&
                        __atomic_load_n(&p.locks->epoch.count, __ATOMIC_ACQUIRE) == first.epoch &&
                        buf_shard_changes(p, first.shard) == first.changes;
  int32_t i = 0;
  if (standing && (!first.data || db_buf_stamp_page_unchanged(first, p))) {
    for (i = 1; i < count; ++i) {
      const BufStamp& stamp = stamps[i];
      if (stamp.attachment != first.attachment || stamp.epoch != first.epoch || stamp.changes != first.changes ||
          stamp.shard != first.shard || (stamp.data && !db_buf_stamp_page_unchanged(stamp, p)))
        break;
    }
    if (i == count) return true;
  }
  return db_buf_stamps_renew_from(stamps, count, standing, i);
}
// Counts a change of page `index`'s bytes, in the thread's shard (or the epoch; in a
// shared section on the page alone, see above), and of what it holds, in the epoch (the
// pool's inner bookkeeping).
void db_buf_count_change(BufferPool& p, int32_t index);
void db_buf_count_identity_change(BufferPool& p, int32_t index);
// Counts a change of every page: no stamp taken before holds any more.
void db_buf_count_change_all(BufferPool& p);
// The shard of a tree's changes and stamps; the thread's shard now (-1: none), set by a
// section under a tree's stripe and for an unlocked read by BufShardScope.
inline thread_local int32_t t_buf_shard = -1;
inline int32_t db_buf_shard_of(uint64_t root) { return db_tree_stripe_of(root) % kChangeShards; }
inline int32_t db_buf_shard() { return t_buf_shard; }
inline void db_buf_set_shard(int32_t shard) { t_buf_shard = shard; }
// Whether this thread's section holds its tree's stripe shared (set by its entry).
inline thread_local bool t_buf_shared = false;
// A sharer's changes of a page are counted in the shard once every this many of the page's.
inline constexpr uint32_t kSharedChangesPerShardCount = 1u << 16;
inline void db_buf_set_shared(bool shared) { t_buf_shared = shared; }
class BufShardScope {
 public:
  explicit BufShardScope(uint64_t root) : outer_(db_buf_shard()) { db_buf_set_shard(db_buf_shard_of(root)); }
  BufShardScope(const BufShardScope&) = delete;
  BufShardScope& operator=(const BufShardScope&) = delete;
  ~BufShardScope() { db_buf_set_shard(outer_); }

 private:
  int32_t outer_;
};

// Drops the pins of the references that hold a page when it goes out of scope without
// a release (an error passed).
class BlockRefGuard {
 public:
  BlockRefGuard(BlockRef* refs, int32_t count) : refs_(refs), count_(count) {}
  explicit BlockRefGuard(BlockRef& ref) : BlockRefGuard(&ref, 1) {}
  BlockRefGuard(const BlockRefGuard&) = delete;
  BlockRefGuard& operator=(const BlockRefGuard&) = delete;
  ~BlockRefGuard();
  // Releases all references and clears the guard.
  void release(BufRelease mode);
  // Clears the guard and leaves the pins to the caller (fetched all, handed on).
  void dismiss() { count_ = 0; }

 private:
  BlockRef* refs_;
  int32_t count_;
};

// ---- storage operations: admission under mutex_cache or a tree's stripe -------------

// Takes mutex_cache for a storage operation that fetches at most `pages` blocks the
// pool does not hold. The outermost entry admits the operation only while at least
// `pages` pages are free or clean; otherwise it lets mutex_cache go, asks the write
// daemon to flush and waits for its answer, with the safe-point and Ctrl-C checks
// (INTERRUPT leaves mutex_cache free), then tries again. A nested entry only counts up.
// Refused (DATABASE) inside a tree's section: mutex_cache closes every stripe.
void db_buf_enter(int32_t pages);
// The most pages a section under a tree's stripe may fetch: each stripe with a lease
// counts as pinning this many.
inline constexpr int32_t kStripeLeasePages = 64;
// Enters a storage operation on the one tree whose root is `root` under its stripe
// (db_tree_stripes) instead of mutex_cache, admitted only while the changed pages and
// the leases of every leased stripe leave room; false, nothing held, when it is not
// admitted so (the caller enters with db_buf_enter, which waits for room). Nested in a
// section it only counts up: in mutex_cache's a level of that, in a stripe's of the same
// stripe (another tree's is refused, DATABASE).
// With `shared`, the outermost entry holds the stripe shared (db_stripe_acquire_shared)
// and is false, nothing held, when no share can be had; such a section pins at
// most kSharedSectionPages pages at a time (the stripe's lease covers its sharers) and
// changes one data block alone, latched before it is read (db_tree_latch_take).
inline constexpr int32_t kSharedSectionPages = kStripeLeasePages / kStripeSharers;
bool db_buf_enter_tree(uint64_t root, int32_t pages, bool shared = false);
// Gives up one level of the section taken by db_buf_enter or db_buf_enter_tree.
void db_buf_leave();
// Levels of sections this thread holds; 1 inside an outermost section, where no change
// of this thread can be under way.
int32_t db_buf_section_depth();
// Whether this thread's section is under a tree's stripe: sections of other stripes
// fetch meanwhile, so a page this thread has not pinned may be taken for another block.
bool db_buf_in_stripe_section();
// The stripe of this thread's section, -1 under mutex_cache or outside a section.
int32_t db_buf_section_stripe();
// Whether this thread's section holds its stripe shared.
inline bool db_buf_in_shared_section() { return t_buf_shared; }

// Holds a storage operation's mutex_cache for a scope.
class CacheSection {
 public:
  explicit CacheSection(int32_t pages) { db_buf_enter(pages); }
  CacheSection(const CacheSection&) = delete;
  CacheSection& operator=(const CacheSection&) = delete;
  ~CacheSection() { db_buf_leave(); }
};

// A storage operation's section for a scope, entered under a tree's stripe or under
// mutex_cache, whichever the caller managed.
class StorageSection {
 public:
  StorageSection() = default;
  StorageSection(const StorageSection&) = delete;
  StorageSection& operator=(const StorageSection&) = delete;
  ~StorageSection() { leave(); }
  bool enter_tree(uint64_t root, int32_t pages, bool shared = false) {
    return held_ = db_buf_enter_tree(root, pages, shared);
  }
  void enter(int32_t pages) {
    db_buf_enter(pages);
    held_ = true;
  }
  void leave() {
    if (held_) {
      held_ = false;
      db_buf_leave();
    }
  }

 private:
  bool held_ = false;
};

// The closing of the tree stripes freed `freed` stripes of ended owners: drops every pin
// (the closer holds mutex_cache and every stripe, so those left are theirs) and settles
// what their operations allocated and had not linked (db_alloc_notes_settle).
void db_buf_release_dead_stripes(int32_t freed);

// The clean-up of a dead process: first the pool lock's repair when `pid` holds it;
// then, when `pid` owns mutex_cache, takes the slot over (which closes the stripes), sets
// every pin to 0 under the pool lock (pins exist only inside sections, so they were all
// the dead owner's), settles the blocks its operation allocated and had not linked
// (db_alloc_notes_settle) and frees the slot. False when `pid` did not own mutex_cache; a tree
// stripe it held is then freed through mutex_cache's closing of the stripes. Also the
// slot's dead-owner repair for the waits of every process that opened the pool.
bool db_buf_release_dead_owner(pid_t pid);

}  // namespace kovra
