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
//   2, 3         the pool's change count (uint64): every change of any page's bytes
//   4 .. N-1     the change count (uint32) of pages 0 .. N-5; the last four pages have none
//   N            the clock hand: the descriptor the next victim search looks at first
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
  uint64_t attachment = 0;   // this process's mappings of the pool so far, this one included
  // Chunks of pages this process has mapped in (see kBufMapChunkPages), one flag each.
  std::vector<uint8_t> chunk_mapped;
};

// The first use of a page by a process maps its whole chunk of pages in one call: a
// first touch of each page on its own is a fault, dear on some virtual machines.
inline constexpr int32_t kBufMapChunkPages = 64;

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
// db_buf_fetch, the page kept in the reference; the array form for `count` references.
void db_buf_ref_fetch(BlockRef& ref);
void db_buf_ref_fetch(BlockRef* refs, int32_t count);

// The page of a block just allocated, zero-filled and pinned, without reading the file:
// its old content is dead, so there is no read to fail and no wait for a frozen pool.
uint8_t* db_buf_fetch_new(const BlockRef& ref);
void db_buf_ref_fetch_new(BlockRef& ref);

// Copies the page of a fetched reference (kBlockSize bytes) into `out` through the
// pool's shared object, not through this process's view of the page, which stays
// untouched: a page only read once is cheaper copied where a process's first touch of
// a shared page is costly. Copies from the view when the object cannot be read.
void db_buf_copy_page(const BlockRef& ref, uint8_t* out);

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
// Drops every valid page that is clean and unpinned, so that the next fetch of its block
// reads the data file again (after the files were changed outside the pool). Under
// mutex_cache; returns the pages dropped.
int32_t db_buf_discard_clean();
// Drops every page of the database's blocks from `first_block` on, changed or not, out
// of the dirty list too (a file cut back to a smaller size): a write flush that copied
// one of them finds its descriptor changed and leaves it. Under mutex_cache; returns the
// pages dropped.
int32_t db_buf_drop_beyond(int32_t database, uint64_t first_block);

// ---- change stamps ------------------------------------------------------------------
// Everything that changes a page's bytes after its CRC word counts as a change of the
// page: a changed release, a page queued by the write side, a block read into it, a new
// block's zeroed page, a page discarded, and an unpin (it may end an operation an error
// cut short). The clean-up of a dead owner of mutex_cache counts a change of every page.
// A stamp taken under mutex_cache holds later (again under mutex_cache) only while the
// page holds the same block and has not changed since; the caller must know that no
// change of its own is under way (its own changes count only when released). The
// counts live in the order-list area, whose words 1 to N-1 the pool used to leave zero.
// A change is counted before mutex_cache goes, so a check made without the mutex (the
// counts and the page's descriptor words are each loaded whole) sees every change
// released before it; a change still under way has not happened yet for such a check,
// which may answer from copies of the bytes as they were before it.
struct BufStamp {
  uint64_t attachment = 0;  // 0: no stamp (the page is no pool page, or has no count)
  uint64_t changes = 0;     // the pool's change count when taken
  uint64_t block = 0;
  int32_t database = -1;
  int32_t index = -1;
  uint32_t page_changes = 0;
};
// The stamp of a page of the pool as it is now; an empty stamp for any other memory.
// Never opens the pool.
BufStamp db_buf_stamp(const uint8_t* page);
// Whether the stamp still holds (see above).
bool db_buf_stamp_holds(const BufStamp& stamp);
// Brings a stamp that still holds up to the pool's count now (it stands for the same
// bytes, and db_buf_stamp_unchanged sees it as taken now); false, the stamp untouched,
// when it no longer holds. Without mutex_cache, the count taken is the one before the
// check.
bool db_buf_stamp_renew(BufStamp& stamp);
// Whether nothing in the whole pool changed since the stamp was taken: then it holds.
inline bool db_buf_stamp_unchanged(const BufStamp& stamp, const BufferPool& p) {
  if (stamp.attachment != p.attachment || stamp.attachment == 0) return false;
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(p.order + 2), __ATOMIC_ACQUIRE) == stamp.changes;
}
// Counts a change of page `index` (the pool's inner bookkeeping).
void db_buf_count_change(BufferPool& p, int32_t index);
// Counts a change of every page: no stamp taken before holds any more.
void db_buf_count_change_all(BufferPool& p);
// The pool as this process mapped it (null pages when it did not).
const BufferPool& db_buf_pool_mapped();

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

// ---- storage operations: admission under mutex_cache --------------------------------

// Takes mutex_cache for a storage operation that fetches at most `pages` blocks the
// pool does not hold. The outermost entry admits the operation only while at least
// `pages` pages are free or clean; otherwise it lets mutex_cache go, asks the write
// daemon to flush and waits for its answer, with the safe-point and Ctrl-C checks
// (INTERRUPT leaves mutex_cache free), then tries again. A nested entry only counts up.
void db_buf_enter(int32_t pages);
// Gives up one level of mutex_cache taken by db_buf_enter.
void db_buf_leave();
// Levels of mutex_cache this thread holds through db_buf_enter; 1 inside an outermost
// section, where no change of this thread can be under way.
int32_t db_buf_section_depth();

// Holds a storage operation's mutex_cache for a scope.
class CacheSection {
 public:
  explicit CacheSection(int32_t pages) { db_buf_enter(pages); }
  CacheSection(const CacheSection&) = delete;
  CacheSection& operator=(const CacheSection&) = delete;
  ~CacheSection() { db_buf_leave(); }
};

// The clean-up of a dead process: first the pool lock's repair when `pid` holds it;
// then, when `pid` owns mutex_cache, takes the slot over, sets every pin to 0 under the
// pool lock (pins exist only inside mutex_cache sections, so they were all the dead
// owner's) and frees the slot. False when `pid` did not own mutex_cache. Also the slot's
// dead-owner repair for the waits of every process that opened the pool.
bool db_buf_release_dead_owner(pid_t pid);

}  // namespace kovra
