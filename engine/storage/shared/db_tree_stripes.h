// The storage's finer locks beside mutex_cache: a tree operation on a global whose root
// the process knows holds only the stripe of that root (root block modulo
// kTreeStripes), so operations on different trees run at once; block allocation (the
// maps every tree shares) holds the allocation lock. mutex_cache is the storage-wide
// lock: its holder's first level closes every stripe (it waits until none is held, and
// no stripe is taken while it is closed), so whatever it guarded alone it still does.
//
// The locks live in the mutex table's object after its ten slots and are slots of the
// same kind: owned by a process id, waited for in the kernel, freed when their owner has
// ended. A stripe holder never takes mutex_cache (the closer would wait for it): doing so
// is refused as damage. A stripe whose owner ended is freed by the next closer, which
// then has every page's pins dropped (db_stripes_set_dead_repair), as no other
// operation runs.
//
// A change that touches one data block alone (a SET or $INCREMENT that neither splits nor
// writes a long value) may instead hold the stripe shared, with up to kStripeSharers
// others, and latch that data block (a latch word chosen by the block): the tree's
// pointer blocks change only under the stripe held alone or under mutex_cache, so
// sharers read them freely and their changes of different data blocks run at once.
#pragma once

#include <cstdint>

#include "engine/storage/shared/db_mutex.h"

namespace kovra {

inline constexpr int32_t kTreeStripes = 64;

// Which stripes hold a lease of pool pages (bit per stripe) and how many: admission
// counts every leased stripe as pinning its most (db_buf_enter_tree); the closer ends
// every lease.
struct alignas(kMutexSlotAlign) StripeLeases {
  uint64_t mask;
  int32_t count;
};

// A count of the buffer pool's changes on a line of its own (db_buf_mgr.h, "change
// stamps"): the pool's order-list area has no room for them.
inline constexpr int32_t kChangeShards = 16;
struct alignas(kMutexSlotAlign) ChangeCount {
  uint64_t count;
};

// The blocks a section's operation allocated and has not linked yet, and whether it has
// begun the changes that link them (db_alloc_note.h): one for each stripe's section and
// one for mutex_cache's, written by the section's holder alone.
inline constexpr int32_t kAllocNoteBlocks = 32;
struct alignas(kMutexSlotAlign) AllocNote {
  int32_t count;
  int32_t changing;
  int32_t databases[kAllocNoteBlocks];
  uint64_t blocks[kAllocNoteBlocks];
};

// Per database (by index, the first kLongValueCountDatabases), how many of its blocks the
// maps mark blk_long_value, plus one; 0 while not counted since the instance began or
// since something wrote its maps other than the allocator (db_alloc_has_long_values).
// Changed under the allocation lock: a block allocated as a long value is counted before
// its map marks it, a freed one after, so a holder that ends between leaves the count
// high, never low.
inline constexpr int32_t kLongValueCountDatabases = 64;
struct alignas(kMutexSlotAlign) LongValueCounts {
  int64_t blocks_plus_one[kLongValueCountDatabases];
};

// The shared holds of one stripe: each word is a sharer's owner word (process id and
// the waiters bit, as a mutex slot's). A sharer claims a free word and keeps it only
// while neither the stripe's holder nor mutex_cache's closer is there (both read the
// words after their own store: one of the two sees the other). Each word has a line of
// its own: a sharer takes and frees its word at every change, and sharers of different
// processes start at different words, so writers of one tree pass no line between them
// there. `exclusive_takes` counts the stripe's first-level takes by a holder alone.
inline constexpr int32_t kStripeSharers = 8;
struct alignas(kMutexSlotAlign) SharerWord {
  int32_t pid;
};
struct alignas(kMutexSlotAlign) StripeSharers {
  SharerWord words[kStripeSharers];
  uint32_t exclusive_takes;
};

// The data-block latches of shared holders, a word chosen by database and block (blocks
// that meet on a word share it): `owner` an owner word, `last_owner` the process that
// held it last.
inline constexpr int32_t kTreeLatches = 256;
struct alignas(kMutexSlotAlign) TreeLatch {
  int32_t owner;
  int32_t last_owner;
};

struct StorageLocks {
  // Owner word: the holder of mutex_cache that keeps the stripes closed, 0 while open;
  // `closings` counts the openings.
  MutexSlot closed;
  MutexSlot alloc;   // the allocation maps of every database
  StripeLeases leases;
  MutexSlot stripes[kTreeStripes];
  ChangeCount epoch;
  ChangeCount shards[kChangeShards];
  AllocNote alloc_notes[kTreeStripes + 1];  // each stripe's section, then mutex_cache's
  LongValueCounts long_values;
  StripeSharers sharers[kTreeStripes];
  TreeLatch latches[kTreeLatches];
};

inline int32_t db_tree_stripe_of(uint64_t root) { return int32_t(root % kTreeStripes); }

// Takes the stripe, waiting (safe point, Ctrl-C: a thrown wait leaves it untaken) while
// another process holds it or mutex_cache's holder keeps the stripes closed.
void db_stripe_acquire(int32_t stripe);
void db_stripe_release(int32_t stripe);

// What a shared hold cannot do: thrown, before anything changed, where the operation
// needs the stripe alone (a split, a long value, a second data block whose latch is
// held, a latch whose holder ended). The caller leaves its section and takes the stripe
// alone.
struct StripeSharedRefused {};

// Takes the stripe shared: waits (safe point, Ctrl-C; a thrown wait holds nothing) while
// mutex_cache keeps the stripes closed or another process holds the stripe alone, then
// claims a sharer word; false, nothing held, when every word is taken or another thread
// of this process holds the stripe alone. A holder alone waits (safe point, Ctrl-C)
// until every sharer has left; one that ended holding its share is freed by mutex_cache's
// closing, which the waiter asks for after giving the stripe back.
bool db_stripe_acquire_shared(int32_t stripe);
void db_stripe_release_shared();
// Latches a data block for this thread's shared hold, kept until
// db_tree_latches_release. The first latch of a hold is waited for (spinning, then in
// the kernel, without the safe-point checks: holders' sections are short); a further
// one is only tried. Throws StripeSharedRefused when a further latch is held or the
// holder ended.
void db_tree_latch_take(int32_t database, uint64_t block);
void db_tree_latches_release();
// Gives the held stripe its lease when it has none; returns how many stripes hold one.
int32_t db_stripe_leases(int32_t stripe);

// mutex_cache's first level: closes the stripes and waits until none is held, freeing
// those whose owner ended (then the dead repair runs and every lease ends). Its last
// release opens them again. A stripe held by another thread of this process is refused
// (DATABASE, logged), and with `checked` the wait runs the safe point and the Ctrl-C
// check between sleeps (a stalled holder must not keep a terminate request or a Ctrl-C
// waiting): either way the taker of mutex_cache gives its level back.
void db_stripes_close(bool checked);
void db_stripes_open();
// Refuses (DATABASE, logged) when this thread holds a stripe: it is about to take
// mutex_cache, whose closing would wait for that stripe.
void db_stripes_check_none_held();

// What mends the pool once the closer freed stripes of ended owners: their operations'
// pins are every pin left then. Set by the buffer pool when it opens.
using StripeDeadRepair = void (*)(int32_t freed);
void db_stripes_set_dead_repair(StripeDeadRepair repair);

// What keeps the journal's records of a tree in the order of its changes (set by the
// journal when it opens): called when this thread has just taken a stripe alone that
// another process or a sharer held last, or shared one that a holder alone took since
// this thread last shared it, or its first stripe after mutex_cache sections ended, or a
// latch another process held last: the records it appends from then on lie after every
// record appended before.
using StripeOrderBreak = void (*)();
void db_stripes_set_order_break(StripeOrderBreak order_break);

// The allocation lock, recursive, waited for without the safe-point and Ctrl-C checks (a
// free follows a change and must not fail); with `checked` (an allocation, made before
// its operation's first change) with them, as its holder may wait long for the expand
// daemon.
void db_alloc_lock(bool checked = false);
void db_alloc_unlock();
class AllocLockGuard {
 public:
  explicit AllocLockGuard(bool checked = false) { db_alloc_lock(checked); }
  AllocLockGuard(const AllocLockGuard&) = delete;
  AllocLockGuard& operator=(const AllocLockGuard&) = delete;
  ~AllocLockGuard() { db_alloc_unlock(); }
};

// Frees every storage lock `pid` holds (the closed word, shares and latches too); returns
// how many.
int db_storage_locks_free(int32_t pid);
// Whether this thread holds a stripe (alone or shared) or the allocation lock.
bool db_storage_locks_held();
// Whether `pid` holds a stripe (alone or shared) or the allocation lock.
bool db_storage_locks_held_by(int32_t pid);

}  // namespace kovra
