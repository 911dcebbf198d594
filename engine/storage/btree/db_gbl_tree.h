// A global's B-tree: GET, SET with its splits and long values, $INCREMENT, $DATA, the
// deletion of nodes and the three KILL forms, and the ordered walks of $ORDER and
// $QUERY. Keys are EncodedKeys with their subscript count beside them; a global is
// named by its database index and the block number of its root, which never moves.
//
// Everything except the KILL entry points and the reads named unlocked runs in a storage
// section of kGblTreePages pages held by the caller: under the tree's stripe
// (db_buf_enter_tree) or under mutex_cache (a CacheSection). Every block fetched is
// held by a guard, so an M error leaves no pin behind.
//
// A change never half-happens: an operation allocates every new block it needs and pins
// every block it will change (the path, an existing long-value chain, the maps of the
// blocks it frees) before it changes the first one. DBLIMIT, DBEXTEND, INTERRUPT and a
// failed read can therefore only come before the first change, and leave the tree and
// the maps as they were (blocks allocated for the operation are freed again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/core/kvr_upcall.h"

namespace kovra {

struct Value;
struct RefRecord;
struct GlobalPlace;
struct JournalGlobal;

// Pages one tree operation may pin at once; callers admit it with a CacheSection of
// this size.
inline constexpr int32_t kGblTreePages = 64;
// Levels of a tree the operations follow; a deeper path is damage (DATABASE).
inline constexpr int kGblTreeMaxDepth = 24;

// ---- reading (db_gbl_tree.cpp) -------------------------------------------------------

// The node's value as a new Value on the StringStack, or null when the node has no
// value. `tag` is rt_name_hash of the key.
const Value* db_gbl_tree_find(int32_t database, uint64_t root, const uint8_t* key, int32_t count, uint16_t tag);
// The same without a lock, by a thread that holds no storage section: true with the
// value (or null) when the data block of the path remembered for the tree settles the
// node from this thread's copy of it with every stamp on the path holding
// (TreeUnlockedRead), false when the caller must enter a section and use
// db_gbl_tree_find (also for a long value).
bool db_gbl_tree_find_unlocked(int32_t database, uint64_t root, const uint8_t* key, int32_t count, uint16_t tag,
                               const Value** value);
// A value as an entry stores it, as a new Value on the StringStack: a long value's
// pieces joined. DATABASE for a piece block that is not blk_long_value or a chain over
// 32767 bytes; the StringStack error when it has no room.
const Value* db_gbl_tree_read_value(int32_t database, const uint8_t* stored);

// ---- changing (db_gbl_tree_set.cpp, db_gbl_tree_split.cpp, db_gbl_tree_long.cpp) -----

// Stores the node's value (a string of at most 32767 bytes or a number). Returns the
// value it replaced as a new Value on the StringStack when `want_old` is set and the
// node had one, else null. `name` is the global's name for the block headers. DBLIMIT
// when a split needs blocks the database cannot supply. Under a shared hold of the
// tree's stripe a change whose data block splits is refused before anything changed:
// with `split_refused` it sets it and returns null, else it throws StripeSharedRefused.
const Value* db_gbl_tree_set(std::string_view name, const uint8_t* key, int32_t database, uint64_t root, int32_t count,
                             const Value* value, uint16_t tag, bool want_old, bool* split_refused = nullptr);
// The new value of a node made from its old one (null when the node has none), as a
// Value on the StringStack, or null to leave the node as it is; called under the
// change's own descent, maybe more than once.
struct TreeValueMaker {
  const Value* (*make)(const Value* old, void* context);
  void* context;
};
// Stores the value `maker` makes from the node's current one, found by the same descent
// that stores it, and returns that value (null: the node was left as it is). Errors as
// db_gbl_tree_set's and the maker's.
const Value* db_gbl_tree_update(std::string_view name, const uint8_t* key, int32_t database, uint64_t root,
                                int32_t count, const TreeValueMaker& maker, uint16_t tag);
// $INCREMENT: the node's value (a missing node counts as 0) plus the increment (null: 1)
// is stored and returned as a new number on the StringStack.
const Value* db_gbl_tree_increment(int32_t database, uint64_t root, std::string_view name, const uint8_t* key,
                                   int32_t count, const Value* increment);
// $DATA: 0, 1, 10 or 11 as a new int32 Value. When `value` is not null it gets the
// node's value (null when it has none).
const Value* db_gbl_tree_data(int32_t database, uint64_t root, const uint8_t* key, int32_t count,
                              const Value** value);

// ---- ordered walks (db_gbl_tree_order.cpp, db_gbl_tree_query.cpp) -------------------

// $ORDER at level n (1 to count of key): the next (prev: previous) n-th subscript among
// the nodes whose first n-1 subscripts are key's, copied with its length byte into
// `out` (kMaxEncodedSubscript bytes); 1 when found, 0 when there is none. An empty n-th
// subscript of key starts at the first (prev: the last) subscript of that level.
int db_gbl_tree_order_next(int32_t database, const uint8_t* key, uint64_t block, int32_t n, uint8_t* out);
int db_gbl_tree_order_prev(int32_t database, const uint8_t* key, uint64_t block, int32_t n, uint8_t* out);
// $QUERY: the whole key (into `out`, kMaxKeyBytes) and subscript count of the first node
// after (prev: the last node before) key of n subscripts; 1 when found, 0 when there is
// none. For prev, an empty last subscript of key orders after every subscript there.
int db_gbl_tree_query_next(int32_t database, const uint8_t* key, uint64_t block, int32_t n, uint8_t* out,
                           int32_t* out_count);
int db_gbl_tree_query_prev(int32_t database, const uint8_t* key, uint64_t block, int32_t n, uint8_t* out,
                           int32_t* out_count);
// The two walks without a lock, as db_gbl_tree_find_unlocked: `forward` the next,
// else the previous; true with the answer in `found` (1 or 0, as above) when the data
// block of the remembered path settles it, false when the caller must enter a section
// and walk the tree.
bool db_gbl_tree_order_unlocked(int32_t database, const uint8_t* key, uint64_t block, int32_t n, bool forward,
                                uint8_t* out, int* found);
bool db_gbl_tree_query_unlocked(int32_t database, const uint8_t* key, uint64_t block, int32_t n, bool forward,
                                uint8_t* out, int32_t* out_count, int* found);
// $ORDER from the node this thread's last $ORDER answered (from the copy of its data
// block, in this tree): when key's first n subscripts are that node's, the answer is
// the entry next to it (`forward`) or before it in the same copy, without a search,
// while every stamp on the tree's remembered path and the page's own still hold and
// that entry lies outside those n subscripts. As db_gbl_tree_order_unlocked, by a
// thread that holds no storage section, with the tree's current root; false when
// the memory does not settle it.
bool db_gbl_tree_order_continue(int32_t database, const uint8_t* key, uint64_t block, int32_t n, bool forward,
                                uint8_t* out, int* found);

// ---- deleting (db_gbl_tree_del.cpp) --------------------------------------------------

// Deletes one node (its value) from the global in a section. Returns the removed
// value as a new Value on the StringStack when `want_old` is set and the node had one,
// else null; `removed` becomes true when the global lost its last node (its directory
// entry is gone and its root freed). A node that is not there changes no block.
const Value* db_gbl_tree_delete(int32_t database, uint16_t tag, bool want_old, uint64_t root, const uint8_t* key,
                                int32_t count, std::string_view name, bool* removed);

// ---- KILL (db_gbl_tree_kill.cpp): take mutex_cache ------------------------------------

// A routine's compiled object left the routine global: drops it from the shared routine
// cache and from this process's routine slots (null routine: every routine of the
// namespace). The interpreter installs its routine cache's drop; a program without it
// runs no routines, so nothing is dropped.
extern Upcall<void(const Value* nspace, const Value* routine)> db_drop_routine;

// What KILL journals for each node it deletes, under mutex_cache: db_journal_write_kill,
// the KILL's global prepared once (db_journal_prepare_global); and the records of the
// nodes one section of a KILL deletes, built together with room for their trailing
// lengths (db_journal_put_kill) and appended as one run (db_journal_write_framed).
struct KillJournal {
  void (*write)(const JournalGlobal& global, const unsigned char* key, int count, const Value* removed);
  void (*records)(const unsigned char* records, size_t bytes);
};
// The writers in use: the journal's until a test installs observers, to see the
// records without a journal daemon draining the buffer.
KillJournal& db_gbl_tree_kill_journal();

// The KILL forms of a global reference placed in its database (db_gbl_node_place, with
// its checks for a change done): each deleted node is journaled when the place journals,
// and a KILL of ^rOBJ drops the routines it removes, also after an error.
//
// KILL of the node and all its descendants.
void db_gbl_tree_kill(RefRecord& ref, const GlobalPlace& place);
// Removes only the node's value; its descendants stay.
void db_gbl_tree_kill_value(RefRecord& ref, const GlobalPlace& place);
// Removes only the node's descendants; its value stays.
void db_gbl_tree_kill_subscripts(RefRecord& ref, const GlobalPlace& place);

}  // namespace kovra
