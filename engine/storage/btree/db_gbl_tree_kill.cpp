// The three KILL forms on a global reference placed in its database (db_gbl_node_place).
// A KILL of a subtree works one data block at a time: each mutex_cache section takes the
// subtree's entries out of one block and frees the whole data blocks that follow it
// under the same parent as they are (their bytes unchanged, so nothing but their parent
// and the maps has to be written), so that other processes' global accesses interleave
// with a long KILL and every section leaves a sound tree.
//
// A journaled KILL writes one record per node, in key order, before its section ends,
// the section's records built one after another as it takes the nodes, before its first
// change, straight from the bytes the entries were read from, and appended as one run:
// the undo of a transaction and the replay of the journal both work node by node. The
// namespace and name that begin every record are made once, before the first section.
// Before each section it makes sure the journal buffer has room for one record of the
// largest size (waiting outside the section while it has not), and the section takes
// nodes only while their records fit the room the buffer has then, so its append never
// waits holding mutex_cache. It obeys requests and Ctrl-C before the next section once a
// 256th node has gone: a section that cuts a block keeping entries (or the root) stops
// at that node, one that frees whole blocks takes them until it has deleted 4096 nodes.
// A Ctrl-C leaves the nodes deleted so far deleted and journaled. A KILL that journals
// nothing obeys requests between sections of up to 64 whole blocks it reads, or of the
// whole blocks under one parent it frees unread.
// The whole blocks are read once each, in runs, without taking pool pages
// (db_buf_read_blocks); a block its parent's keys place wholly in the subtree is not
// tested entry by entry, nor, as a section's first data block, walked to find the
// subtree in it (a journaled KILL measures its entries for their records without
// a cursor unless one holds a long value), and a KILL that journals nothing only counts
// its entries and looks for long values in it; in a database whose maps mark no
// long-value block (db_alloc_has_long_values) it frees such blocks unread, and "Globals kill/sec" then
// counts the nodes of the blocks it reads only.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/btree/db_gbl_node.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_del.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_put.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/program_image.h"
#include "platform/shared_memory.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree_kill";

// A journaled KILL obeys requests and Ctrl-C once every so many nodes.
constexpr int64_t kCheckEvery = 256;
// Whole data blocks one section frees at most.
constexpr int kWholeBlocksPerSection = 64;
// A journaled section takes no more whole blocks once it has deleted this many nodes.
constexpr int64_t kJournaledSectionNodes = 4096;
// Long values one section of a journaled KILL reads for its records at most.
constexpr int kLongValuesPerSection = 4;
// Children of a pointer block at most (its entries are 13 bytes at least).
constexpr int kMaxChildren = int(kTreeSpace / (kPointerEntryHeader + 1)) + 1;
// Entries of a data block at most (8 bytes at least: no subscript of its own, an empty
// string).
constexpr int kMaxDataEntries = int(kTreeSpace / (kDataEntryHeader + 2));
// Nodes a journaled section deletes at most: short of its limit, then one whole block.
constexpr int kMaxSectionNodes = int(kJournaledSectionNodes) + kMaxDataEntries;

[[noreturn]] void damaged(int line) { rt_raise_kind(ek_database, kModule, line); }

enum KillForm { kill_node, kill_value_only, kill_descendants };

// The node a KILL starts from, worked out once.
struct KillTarget {
  int32_t database = -1;
  std::string_view name;
  bool journal = false;
  bool with_top = true;  // the node itself goes too
  GlobalKey key;
  JournalGlobal global;  // the namespace and name of its records, when it journals
  JournalKillHeader header;  // the front of each of its records, when it journals
};

KillTarget target(RefRecord& ref, const GlobalPlace& place, KillForm form) {
  KillTarget t;
  t.database = place.database;
  t.name = place.name;
  t.journal = place.journal;
  t.with_top = form != kill_descendants;
  db_gbl_node_encode(ref, t.key);
  if (t.journal) {
    db_journal_prepare_global(t.global, ref);
    db_journal_kill_header(t.header, t.global);
  }
  return t;
}

// True when the key (count subscripts) begins with the KILL's subscripts.
bool begins_with_target(const KillTarget& t, const uint8_t* key, int count) {
  return count >= t.key.count && rt_gbl_key_length(t.key.count, key) == t.key.length &&
         std::memcmp(key, t.key.bytes, t.key.length) == 0;
}

// True when a key that begins with the KILL's subscripts lies in its subtree.
bool deep_enough(const KillTarget& t, int count) {
  return count > t.key.count || (count == t.key.count && t.with_top);
}

// True when the key lies in the KILL's subtree.
bool inside(const KillTarget& t, const uint8_t* key, int count) {
  return begins_with_target(t, key, count) && deep_enough(t, count);
}

// The subtree's entries in one data block: [first, last], found in key order.
struct BlockRun {
  int first = -1;
  int last = -1;
  int entries = 0;       // of the block, when the walk went through it
  bool ended = false;    // an entry after the subtree follows: nothing of it lies further
  bool stopped = false;  // the visitor refused an entry of the subtree
  bool whole() const { return first == 0 && last == entries - 1 && !stopped && !ended; }
};

// Whether entries lie in the subtree, followed along a block's entries in order: an
// entry that shares at least the KILL's subscripts with its base key has the KILL's key
// in front exactly when its base has, so only base keys and entries that share fewer
// subscripts are compared.
struct SubtreeTest {
  explicit SubtreeTest(const KillTarget& target) : t(target) {}

  const KillTarget& t;
  bool base_inside = false;  // the current base key begins with the KILL's key
  uint8_t key[kMaxKeyBytes];

  bool operator()(const TreeEntry& e) {
    const int count = e.count();
    bool begins;
    if (e.shared == 0) {
      begins = base_inside = begins_with_target(t, e.subscripts, count);
    } else if (e.shared >= t.key.count) {
      begins = base_inside;
    } else {
      tree_entry_key(e, key);
      begins = begins_with_target(t, key, count);
    }
    return begins && deep_enough(t, count);
  }
};

// Walks a data block's entries, calling visit(entry) for each entry of the subtree in
// order until it returns false.
template <typename Visit>
BlockRun scan_block(const KillTarget& t, const uint8_t* page, Visit&& visit) {
  if (db_block_type(page) != blk_data) damaged(__LINE__);
  BlockRun run;
  TreeCursor c;
  SubtreeTest in_subtree(t);
  int i = 0;
  for (bool more = tree_cursor_first(c, page); more; more = tree_cursor_next(c), ++i) {
    const bool wanted = in_subtree(c.entry);
    if (run.first < 0 && !wanted) {
      const int cmp = tree_compare_entry(t.key.bytes, t.key.count, c.entry);
      if (cmp > 0 || (cmp == 0 && !t.with_top)) continue;  // before the subtree
    }
    if (wanted) {
      if (!visit(c.entry)) {
        run.stopped = true;
        break;
      }
      if (run.first < 0) run.first = i;
      run.last = i;
      continue;
    }
    run.ended = true;
    break;
  }
  run.entries = i;
  return run;
}

// Walks every entry of a data block known to lie wholly in the subtree, calling
// visit(entry) until it returns false.
template <typename Visit>
BlockRun scan_whole(const uint8_t* page, Visit&& visit) {
  if (db_block_type(page) != blk_data) damaged(__LINE__);
  BlockRun run;
  TreeCursor c;
  int i = 0;
  for (bool more = tree_cursor_first(c, page); more; more = tree_cursor_next(c), ++i) {
    if (!visit(c.entry)) {
      run.stopped = true;
      break;
    }
    if (run.first < 0) run.first = i;
    run.last = i;
  }
  run.entries = i;
  return run;
}

// The entries of a data block the subtree holds wholly, for a KILL that journals
// nothing: counted by their sizes alone, each long value's chain given to `chain` (an
// entry can hold a long value's reference only when its last bytes are one: only those
// entries are decoded). -1 when `chain` refused one.
template <typename Chain>
int64_t count_whole(const uint8_t* page, Chain&& chain) {
  bool pointer = false;
  const size_t end = tree_entries_end(page, pointer);
  if (pointer) damaged(__LINE__);
  int64_t entries = 0;
  for (size_t at = kTreeHeaderSize; at < end; ++entries) {
    if (at + kDataEntryHeader > end) damaged(__LINE__);
    const size_t length = tree_field<uint16_t>(page, at);
    const size_t next = at + kDataEntryHeader + length;
    if (next > end) damaged(__LINE__);
    if (length >= kLongValueRefSize && tree_is_long_ref(page + next - kLongValueRefSize)) {
      const uint8_t* subscripts = page + at + kDataEntryHeader;
      const uint8_t* value = subscripts + tree_subscripts_within(subscripts, page[at + 5], page + end);
      if (value == page + next - kLongValueRefSize && !chain(value)) return -1;
    }
    at = next;
  }
  return entries;
}

// Where the next section looks for the subtree's first remaining node.
struct Seek {
  uint8_t bytes[kMaxKeyBytes];
  int32_t count = 0;
};

// The data block after the path's leaf starts at the key of the deepest pointer entry
// the path took (not a rightmost child). False when the leaf is the tree's last block
// or that key lies past the subtree.
bool seek_next_block(const KillTarget& t, const TreePath& path, Seek& seek) {
  for (int level = path.depth - 2; level >= 0; --level) {
    const TreeLevel& at = path.levels[level];
    if (at.entry == kPathRightmost) continue;
    TreeCursor c;
    for (bool more = tree_cursor_first(c, at.ref.page); more; more = tree_cursor_next(c)) {
      if (c.entry.offset != at.entry) continue;
      seek.count = c.entry.count();
      tree_entry_key(c.entry, seek.bytes);
      return inside(t, seek.bytes, seek.count);
    }
    damaged(__LINE__);
  }
  return false;
}

// Adds a long value's chain to the batch; false (the batch as it was) without room.
bool add_chain(FreeBatch& batch, int32_t database, const uint8_t* stored) {
  if (!tree_is_long_ref(stored)) return true;
  LongChain chain;
  tree_long_chain_pin(database, tree_long_first(stored), chain);
  const int32_t before = batch.count;
  for (int32_t k = 0; k < chain.count; ++k) {
    if (db_free_batch_add(batch, database, chain.blocks[k].block)) continue;
    batch.count = before;
    return false;
  }
  return true;
}

// Blocks a section frees: those the removal plans name, then the batch.
void add_plan_frees(TreeFrees& frees, int32_t database, const TreeRemoval& plan) {
  for (int32_t k = 0; k < plan.freed_count; ++k) tree_frees_add(frees, database, plan.freed[k]);
}

// The first change of a section: the directory entry of a global that goes, or the map
// type of a root that takes over a data block. At most one plan asks for either.
void first_change(const KillTarget& t, TreePath& path, const TreeRemoval& plan) {
  if (plan.remove_global) db_gds_remove_global(t.name, t.database);
  if (plan.heir_is_data) db_alloc_set_data_type(path.levels[0].ref);
}

// The state of a KILL between its sections.
struct KillWalk {
  Seek seek;
  int64_t pass = 1;          // the number of the next node (a journaled KILL counts the
                             // node itself as the first, present or not)
  int64_t checked = 0;       // the pass of the last check
  bool top_done = false;     // the node itself has been dealt with
  bool done = false;
};

// The node itself, when it has no value, still counts as killed and is journaled (first,
// as deleted) once per KILL.
void settle_top(const KillTarget& t, KillWalk& walk, bool present) {
  if (t.with_top && !walk.top_done && !present) {
    stat_add(stat_globals_killed);
    if (t.journal) db_gbl_tree_kill_journal().write(t.global, t.key.bytes, t.key.count, nullptr);
    ++walk.pass;
  }
  walk.top_done = true;
}

// The children of the pointer block above a section's leaf (the rightmost last), from
// the leaf's own on: for each whether it lies wholly in the subtree as the keys around it
// say. A child holds the keys from its left neighbour's entry key up to its own entry's,
// so when both lie in the subtree (a run of keys) so does all it holds. The rightmost
// child's end lies above this block: it is never known whole here.
struct Siblings {
  int leaf = 0;   // the index of the leaf
  int count = 0;  // children listed: the leaf's and those after it, up to the limit
  uint64_t children[kMaxChildren];
  bool whole[kMaxChildren];
};

// Where the entry at `stop` (or the entries' end) lies in a pointer block: its index, and
// the offsets of the entry before it and of that entry's base, the entries before it only
// stepped over by their sizes.
struct PointerPlace {
  int index = 0;
  size_t before = 0;
  size_t base = 0;
};

PointerPlace place_in_pointer_block(const uint8_t* page, size_t stop, size_t end) {
  PointerPlace p;
  for (size_t at = kTreeHeaderSize; at < stop; ++p.index) {
    if (at + kPointerEntryHeader > end) damaged(__LINE__);
    if (page[at + 10] == 0) p.base = at;
    p.before = at;
    at += kPointerEntryHeader + tree_field<uint16_t>(page, at + 8);
    if (at > stop) damaged(__LINE__);
  }
  return p;
}

// Whether the key of the entry before `p` (which has one) lies in the subtree.
bool key_before_inside(const KillTarget& t, const uint8_t* page, const PointerPlace& p, TreeCursor& c) {
  uint8_t key[kMaxKeyBytes];
  tree_cursor_at(c, page, p.before, page + p.base + kPointerEntryHeader);
  tree_entry_key(c.entry, key);
  return inside(t, key, c.entry.count());
}

// Whether the keys of the child the path took at `level` begin in the subtree: the lowest
// key it may hold is the key of the entry before the one taken at the deepest level from
// there up whose entry has one; with none, every key of the tree before it, which lie in
// the subtree only when it is the whole global.
bool lower_bound_inside(const KillTarget& t, const TreePath& path, int level) {
  for (; level >= 0; --level) {
    const TreeLevel& at = path.levels[level];
    const uint8_t* page = at.ref.page;
    bool pointer = false;
    const size_t end = tree_entries_end(page, pointer);
    if (!pointer) damaged(__LINE__);
    const PointerPlace place = place_in_pointer_block(page, at.entry == kPathRightmost ? end : at.entry, end);
    if (place.index == 0) continue;
    TreeCursor c;
    return key_before_inside(t, page, place, c);
  }
  return t.key.count == 0 && t.with_top;
}

// Lists the children of the path's level above its leaf: the entries before the leaf's
// (found by the offset of the entry the descent took) only counted and stepped over by
// their sizes, the keys built from the leaf's left neighbour on (the leaf, as its
// parent's first child, bounded below from the levels above), and no more than `after`
// children past the leaf.
void list_siblings(const KillTarget& t, const TreePath& path, int after, Siblings& s) {
  const int level = path.depth - 2;
  const TreeLevel& parent = path.levels[level];
  const uint8_t* page = parent.ref.page;
  bool pointer = false;
  const size_t end = tree_entries_end(page, pointer);
  if (!pointer) damaged(__LINE__);
  const size_t stop = parent.entry == kPathRightmost ? end : parent.entry;
  const PointerPlace place = place_in_pointer_block(page, stop, end);
  int n = place.index;
  std::fill(s.whole, s.whole + n, false);
  s.leaf = n;
  if (parent.entry != kPathRightmost) {
    uint8_t key[kMaxKeyBytes];
    TreeCursor c;
    // Whether the previous entry's key lies in the subtree.
    bool after_inside;
    if (n > 0) {
      after_inside = key_before_inside(t, page, place, c);
      if (!tree_cursor_next(c) || c.entry.offset != stop) damaged(__LINE__);
    } else {
      after_inside = lower_bound_inside(t, path, level - 1);
      tree_cursor_at(c, page, stop, nullptr);
    }
    for (bool more = true; more; more = tree_cursor_next(c), ++n) {
      if (n > s.leaf + after) {
        s.count = n;
        return;
      }
      tree_entry_key(c.entry, key);
      const bool key_inside = inside(t, key, c.entry.count());
      s.whole[n] = after_inside && key_inside;
      s.children[n] = c.entry.child;
      after_inside = key_inside;
    }
  }
  // The walk reached the block's end: the rightmost child follows.
  s.whole[n] = false;
  s.children[n++] = tree_rightmost_child(page);
  s.count = n;
}

// Descends to the first data block that holds something of the subtree, or sets
// walk.done. The path is left pinned; the subtree's run in that block is returned. A leaf
// under a parent is listed among its siblings (`s`); one its parent's keys place wholly
// in the subtree, with entries, is returned whole without a walk of its entries.
BlockRun find_block(const KillTarget& t, uint64_t root, KillWalk& walk, TreePath& path, int after, Siblings& s) {
  for (;;) {
    tree_descend(t.database, root, walk.seek.bytes, walk.seek.count, path);
    const uint8_t* page = path.leaf().ref.page;
    if (path.depth > 1) {
      list_siblings(t, path, after, s);
      bool pointer = false;
      if (s.whole[s.leaf] && tree_entries_end(page, pointer) > kTreeHeaderSize) {
        BlockRun run;
        run.first = run.last = 0;
        run.entries = 1;
        return run;
      }
    }
    const BlockRun run = scan_block(t, page, [](const TreeEntry&) { return true; });
    if (run.first >= 0 || run.ended || !seek_next_block(t, path, walk.seek)) {
      if (run.first < 0) walk.done = true;
      return run;
    }
    tree_path_release(path);
  }
}

// Room for the records of one section's nodes: as many bytes as the journal buffer may
// give a section, and the largest record more (the first node is taken whatever it takes).
// Mapped in at once when it is made (neither zeroed nor faulted in page by page).
unsigned char* section_records(const KillTarget& t) {
  static std::unique_ptr<unsigned char[]> records;
  static size_t size = 0;
  const size_t bytes =
      size_t(db_journal_reserve_limit()) + db_journal_kill_bytes(t.global, kMaxKeyBytes, kJournalLongestValue);
  if (size < bytes) {
    records.reset(new unsigned char[bytes]);
    size = bytes;
    platform_shm_prefault(records.get(), size);
  }
  return records.get();
}

// What one section takes: the nodes it deletes, the long-value chains it frees and, when
// it journals, their records, built in key order as the nodes are taken, from the bytes
// of their entries before the section's first change (the leaf's page, the copies of the
// whole blocks) and the long values read for them, and the room left before the next
// check.
struct SectionTake {
  SectionTake(const KillTarget& target, const KillWalk& walk)
      : t(target),
        budget(target.journal ? kCheckEvery - walk.pass % kCheckEvery : INT64_MAX),
        top_pending(target.journal && target.with_top && !walk.top_done),
        journal_room(target.journal ? int64_t(db_journal_room()) -
                                          int64_t(db_journal_kill_bytes(target.global, target.key.length, 0))
                                    : INT64_MAX),
        records(target.journal && target.header.on ? section_records(target) : nullptr) {}

  const KillTarget& t;
  const int64_t budget;  // nodes (the node itself among them when it takes a record) up
                         // to the next check
  const bool top_pending;  // the node itself has not been dealt with yet
  // Bytes of journal records the section's nodes may take: the room the buffer has now
  // (the section holds mutex_cache, so only small records of sessions outside sections
  // may come between), less the record of the node itself. The first node is taken
  // whatever it takes: the KILL made sure of room for one record before the section.
  const int64_t journal_room;
  bool bounded = false;    // the budget holds for the entries being taken
  FreeBatch batch;
  int64_t nodes = 0;
  int64_t journal_bytes = 0;
  bool top_present = false;
  int64_t top_record = 0;  // the node itself, without a value, takes a record first
  int longs = 0;
  unsigned char* const records;  // null when nothing is journaled
  size_t records_end = 0;

  // The record of a node taken, from its entry's bytes and its value of `value_bytes`.
  [[gnu::always_inline]] void journal(const uint8_t* base, size_t base_bytes, const uint8_t* subscripts,
                                      size_t key_bytes, int count, const Value* value, size_t value_bytes) {
    if (!records) return;
    const JournalKillKey key{count, base, base_bytes, subscripts, key_bytes};
    records_end = size_t(db_journal_put_kill(records + records_end, t.header, key, value, value_bytes) - records);
  }

  // The next entry of the subtree in key order; false (nothing taken) without room.
  bool operator()(const TreeEntry& e) {
    if (nodes == 0) first_node(e.count());
    if (bounded && nodes + top_record >= budget) return false;
    const bool long_value = tree_is_long_ref(e.value);
    if (long_value && t.journal && longs == kLongValuesPerSection) return false;
    if (t.journal && nodes == kMaxSectionNodes) return false;
    const Value* long_read = long_value && t.journal ? db_gbl_tree_read_value(t.database, e.value) : nullptr;
    // The entry's key is measured, not copied; a key no record can hold is damage, found
    // here before the section's first change.
    const size_t base_bytes = t.journal && e.shared > 0 ? rt_gbl_key_length(e.shared, e.base) : 0;
    if (t.journal && (base_bytes + e.key_bytes > kMaxKeyBytes || e.count() > kMaxSubscripts)) damaged(__LINE__);
    const Value* removed = long_read ? long_read : rt_var_at(e.value);
    const size_t value_bytes = t.journal ? rt_var_size(removed) : 0;
    const int64_t record = t.journal ? db_journal_kill_bytes(t.global, base_bytes + e.key_bytes, value_bytes) : 0;
    if (nodes > 0 && journal_bytes + record > journal_room) return false;
    if (!add_chain(batch, t.database, e.value)) return false;
    if (long_read) ++longs;
    if (t.journal) journal(e.base, base_bytes, e.subscripts, e.key_bytes, e.count(), removed, value_bytes);
    journal_bytes += record;
    ++nodes;
    return true;
  }
  // The node itself, from the first entry the section takes (`count` subscripts).
  void first_node(int count) {
    top_present = count == t.key.count;
    top_record = top_pending && !top_present ? 1 : 0;
  }
  // A data block wholly in the subtree, for a journaled section: each entry measured
  // from its header and the subscript lengths alone (the checks of a cursor's walk, no
  // entry decoded, no key built), its record built as the call operator builds it (the
  // first node taken whatever its record takes). False, nothing taken, when an entry
  // holds a long value (the cursor's walk takes such a block, reading the values for
  // their records); else the run, stopped where the section's limits leave no room.
  bool whole_entries(const uint8_t* page, BlockRun& run) {
    bool pointer = false;
    const size_t end = tree_entries_end(page, pointer);
    if (pointer) damaged(__LINE__);
    const uint8_t* base = nullptr;
    int base_count = 0;
    int measured = 0;  // leading subscripts of the base measured so far,
    size_t measured_bytes = 0;  // and their bytes
    const size_t fixed = db_journal_kill_bytes(t.global, 0, 0);
    const Mark before = mark();
    run = BlockRun{};
    int i = 0;
    for (size_t at = kTreeHeaderSize; at < end; ++i) {
      if (at + kDataEntryHeader > end) damaged(__LINE__);
      const uint8_t* entry = page + at;
      const size_t length = tree_field<uint16_t>(entry, 0);
      const int shared = entry[4];
      const int stored = entry[5];
      const uint8_t* subscripts = entry + kDataEntryHeader;
      const size_t next = at + kDataEntryHeader + length;
      if (next > end || shared + stored > kMaxSubscripts) damaged(__LINE__);
      const size_t key_bytes = tree_subscripts_within(subscripts, stored, page + next);
      const uint8_t* value = subscripts + key_bytes;
      if (length < key_bytes || key_bytes + tree_stored_value_size(value) != length) damaged(__LINE__);
      if (tree_is_long_ref(value)) {
        back_to(before);
        return false;
      }
      if (shared == 0) {
        base = subscripts;
        base_count = stored;
        measured = 0;
        measured_bytes = 0;
      } else {
        if (!base || shared > base_count) damaged(__LINE__);
        // The base's subscripts were measured within its entry: this stays inside them.
        if (shared < measured) {
          measured = 0;
          measured_bytes = 0;
        }
        for (; measured < shared; ++measured) measured_bytes += 1 + size_t(base[measured_bytes]);
      }
      const size_t base_bytes = shared > 0 ? measured_bytes : 0;
      if (base_bytes + key_bytes > kMaxKeyBytes) damaged(__LINE__);
      if (nodes == kMaxSectionNodes) {
        run.stopped = true;
        break;
      }
      if (nodes == 0) first_node(shared + stored);
      // The value's stored size, checked above, is its size as a Value.
      const int64_t record = int64_t(fixed + base_bytes + length);
      if (nodes > 0 && journal_bytes + record > journal_room) {
        run.stopped = true;
        break;
      }
      journal(base, base_bytes, subscripts, key_bytes, shared + stored, rt_var_at(value), length - key_bytes);
      journal_bytes += record;
      ++nodes;
      if (run.first < 0) run.first = i;
      run.last = i;
      at = next;
    }
    run.entries = i;
    return true;
  }

  // A journaled section has deleted enough nodes, or its records fill the room it has:
  // no more whole blocks join it.
  bool full() const {
    return t.journal && (nodes + top_record >= kJournaledSectionNodes || journal_bytes >= journal_room);
  }

  // For a journaled section that has taken `blocks` blocks: the blocks like them it takes
  // before it is full, at least one (blocks read beyond those are read in vain).
  int64_t blocks_to_fill(int blocks) const {
    if (nodes == 0 || journal_bytes == 0) return 1;
    const int64_t nodes_left = kJournaledSectionNodes - (nodes + top_record);
    const int64_t bytes_left = journal_room - journal_bytes;
    const int64_t by_nodes = (nodes_left * blocks + nodes - 1) / nodes;
    const int64_t by_bytes = (bytes_left * blocks + journal_bytes - 1) / journal_bytes;
    return std::max<int64_t>(1, std::min(by_nodes, by_bytes));
  }

  // Marks to go back to when a block does not join whole.
  struct Mark {
    int32_t blocks;
    int64_t nodes;
    int longs;
    int64_t journal_bytes;
    size_t records_end;
  };
  Mark mark() const { return {batch.count, nodes, longs, journal_bytes, records_end}; }
  void back_to(const Mark& m) {
    batch.count = m.blocks;
    nodes = m.nodes;
    longs = m.longs;
    journal_bytes = m.journal_bytes;
    records_end = m.records_end;
  }
};

// Room for the copies of the whole blocks one section frees.
uint8_t (&section_copies())[kWholeBlocksPerSection][kBlockSize] {
  KOVRA_LARGE_ZEROED alignas(8) static uint8_t copies[kWholeBlocksPerSection][kBlockSize];
  return copies;
}

// The first `count` of the copies mapped into the process at once, not a page fault at
// the first touch of each: a KILL's sections use the same few again and again.
void map_in_copies(uint8_t (&copies)[kWholeBlocksPerSection][kBlockSize], int count) {
  static int mapped = 0;
  if (count <= mapped) return;
  platform_shm_prefault(copies[mapped], size_t(count - mapped) * kBlockSize);
  mapped = count;
}

// One data block after the leaf, its bytes at `page`: false, the take as it was, when it
// does not go whole in this section; walk.done when nothing of the subtree lies in it or
// after it.
bool take_block(const KillTarget& t, uint64_t block, bool whole_by_keys, const uint8_t* page,
                SectionTake& take, KillWalk& walk) {
  if (db_block_type(page) != blk_data) return false;
  const SectionTake::Mark before = take.mark();
  bool whole;
  if (whole_by_keys && !t.journal) {
    const int64_t entries =
        count_whole(page, [&](const uint8_t* value) { return add_chain(take.batch, t.database, value); });
    whole = entries > 0;
    if (whole) take.nodes += entries;
  } else {
    BlockRun run;
    if (!(whole_by_keys && take.nodes > 0 && take.whole_entries(page, run)))
      run = whole_by_keys ? scan_whole(page, take) : scan_block(t, page, take);
    whole = run.whole();
    if (!whole) walk.done = run.first < 0 && run.ended;
  }
  if (whole && db_free_batch_add(take.batch, t.database, block)) return true;
  take.back_to(before);
  return false;
}

// The data blocks after the leaf under its parent (`count` children from `children`)
// that go whole in this section, kWholeBlocksPerSection at most; returns how many. Their
// bytes are read in runs (db_buf_read_blocks) into `copies`: a journaled section reads
// runs that double from a few, as its nodes soon fill it, each no longer than the blocks
// it takes before it is full as the blocks so far (the leaf among them) measure them;
// one that journals nothing reads them all at once.
int take_following(const KillTarget& t, const uint64_t* children, const bool* whole_by_keys, int count,
                   SectionTake& take, KillWalk& walk, uint8_t (&copies)[kWholeBlocksPerSection][kBlockSize]) {
  const int limit = std::min(count, kWholeBlocksPerSection);
  int following = 0;
  for (int run = t.journal ? 4 : kWholeBlocksPerSection; following < limit && !take.full(); run *= 2) {
    int n = std::min(run, limit - following);
    if (t.journal) n = int(std::min<int64_t>(n, take.blocks_to_fill(following + 1)));
    map_in_copies(copies, following + n);
    db_buf_read_blocks(t.database, children + following, n, copies[following]);
    for (const int end = following + n; following < end; ++following) {
      if (take.full() || !take_block(t, children[following], whole_by_keys[following], copies[following], take, walk))
        return following;
    }
  }
  return following;
}

// The data blocks after the leaf under its parent for a KILL that journals nothing in a
// database whose maps mark no long-value block, so that no entry holds a chain to free:
// those the parent's keys place wholly in the subtree are freed unread (their nodes are
// not counted), one the keys do not place so is read into `copy` and taken as
// take_block takes it. Nothing of theirs is read or copied, so the section takes all of
// them its free batch has room for, up to the parent's last child: one descent (and one
// leaf read) per parent instead of one per 64 blocks. Returns how many go.
int take_following_unread(const KillTarget& t, const uint64_t* children, const bool* whole_by_keys, int count,
                          SectionTake& take, KillWalk& walk, uint8_t (&copy)[kBlockSize]) {
  for (int k = 0; k < count; ++k) {
    if (!whole_by_keys[k]) {
      db_buf_read_blocks(t.database, children + k, 1, copy);
      if (!take_block(t, children[k], false, copy, take, walk)) return k;
      continue;
    }
    const int32_t before = take.batch.count;
    if (!db_free_batch_add(take.batch, t.database, children[k])) return k;
    if (db_free_batch_type(take.batch, children[k]) != blk_data) {
      take.batch.count = before;
      return k;
    }
  }
  return count;
}

// The subtree's entries of the leaf a section found: a leaf that goes whole (not
// `bounded`) taken as a whole block after it is (its entries measured, or for a KILL that
// journals nothing counted), else, or when that refuses it, entry by entry.
BlockRun take_leaf(const KillTarget& t, const uint8_t* page, bool bounded, SectionTake& take) {
  BlockRun run;
  if (bounded) return scan_block(t, page, take);
  if (t.journal) return take.whole_entries(page, run) ? run : scan_block(t, page, take);
  const SectionTake::Mark before = take.mark();
  const int64_t entries =
      count_whole(page, [&](const uint8_t* value) { return add_chain(take.batch, t.database, value); });
  if (entries <= 0) {
    take.back_to(before);
    return scan_block(t, page, take);
  }
  take.first_node(page[kTreeHeaderSize + 4] + page[kTreeHeaderSize + 5]);
  take.nodes = entries;
  run.first = 0;
  run.last = int(entries) - 1;
  run.entries = int(entries);
  return run;
}

// One section: the subtree's entries of one data block (journaled: when they are not the
// whole block, at most up to the next check), then the data blocks after it under the
// same parent that lie wholly in the subtree, freed as they are with their long values
// (journaled: until the section has reached the next check). The records of its nodes
// are built as it takes them, before its first change, and appended once it is made.
void kill_section(const KillTarget& t, uint64_t root, KillWalk& walk) {
  const StringStackMark mark;
  TreePath path;
  // A section that journals nothing and frees whole blocks unread takes every child of
  // the leaf's parent after it; else kWholeBlocksPerSection at most.
  // invariant A4: under mutex_cache no other section allocates, so no long value
  // appears meanwhile.
  const bool unread = !t.journal && !db_alloc_has_long_values(t.database);
  Siblings siblings;
  const BlockRun found = find_block(t, root, walk, path, unread ? kMaxChildren : kWholeBlocksPerSection, siblings);
  const int leaf = path.depth - 1;
  SectionTake take(t, walk);
  // A journaled section takes a block's entries up to the next check unless the block
  // goes whole under a parent.
  take.bounded = !found.whole() || leaf == 0;
  const BlockRun run = found.first < 0 ? found : take_leaf(t, path.leaf().ref.page, take.bounded, take);
  if (run.first < 0) {
    // Nothing of the subtree is left, or no room for its next node: the node itself may
    // still need its record.
    tree_path_release(path);
    settle_top(t, walk, false);
    return;
  }
  walk.done = run.ended;
  const bool leaf_goes = run.whole();

  // An emptied leaf under a parent goes in the batch, as one of its parent's children.
  const bool leaf_in_batch = leaf_goes && leaf > 0 && db_free_batch_add(take.batch, t.database, path.leaf().ref.block);

  // The whole data blocks after the leaf under its parent: they are freed as they are,
  // so nothing needs their pages; their bytes are read once.
  int at = 0, following = 0;
  uint8_t(&whole)[kWholeBlocksPerSection][kBlockSize] = section_copies();
  take.bounded = false;
  if (!run.ended && !run.stopped && leaf > 0 && (leaf_in_batch || !leaf_goes)) {
    const uint64_t* children = siblings.children;
    const bool* whole_by_keys = siblings.whole;
    const int count = siblings.count;
    at = siblings.leaf;
    if (unread)
      following = take_following_unread(t, children + at + 1, whole_by_keys + at + 1, count - at - 1, take, walk,
                                        whole[0]);
    else
      following = take_following(t, children + at + 1, whole_by_keys + at + 1, count - at - 1, take, walk, whole);
  }

  // The leaf with the blocks after it as one run of their parent's children; or the
  // leaf's run (the leaf may empty) and the blocks after it.
  TreeRemoval in_leaf, above;
  if (leaf_in_batch) {
    tree_removal_plan(t.database, path, leaf - 1, at, at + following, above);
  } else {
    tree_removal_plan(t.database, path, leaf, run.first, run.last, in_leaf);
    if (following > 0) tree_removal_plan(t.database, path, leaf - 1, at + 1, at + following, above);
  }
  TreeFrees frees;
  add_plan_frees(frees, t.database, in_leaf);
  add_plan_frees(frees, t.database, above);
  db_free_batch_check(take.batch);

  // At most one of the plans has a first change; the leaf's run goes before the blocks
  // above take over what is left of it.
  first_change(t, path, in_leaf);
  first_change(t, path, above);
  // From here on nothing raises, waits or reads.
  // invariant T4: a KILL section leaves a sound tree.
  tree_removal_apply(path, in_leaf);
  tree_removal_apply(path, above);
  tree_frees_apply(frees);
  db_free_batch_apply(take.batch);
  if (in_leaf.remove_global || above.remove_global) walk.done = true;

  settle_top(t, walk, take.top_present);
  stat_add(stat_globals_killed, int32_t(take.nodes));
  walk.pass += take.nodes;
  if (take.records && take.records_end > 0) db_gbl_tree_kill_journal().records(take.records, take.records_end);
  tree_path_release(path);
}

// ---- the forms --------------------------------------------------------------------------------

// The KILL's node alone: deleted and journaled in one section.
void kill_one(const KillTarget& t) {
  const StringStackMark mark;
  // invariant J4.
  if (t.journal) db_journal_reserve(db_journal_kill_bytes(t.global, t.key.length, kJournalLongestValue));
  const CacheSection section(kGblTreePages);
  uint64_t root = 0;
  const bool exists = db_gds_find_root(t.name, t.database, &root, false);
  const Value* old = nullptr;
  if (exists)
    old = db_gbl_tree_delete(t.database, t.key.tag(), t.journal, root, t.key.bytes, t.key.count, t.name, nullptr);
  stat_add(stat_globals_killed);
  if (t.journal) db_gbl_tree_kill_journal().write(t.global, t.key.bytes, t.key.count, old);
}

void kill_subtree(const KillTarget& t) {
  // The pointer blocks a section descends through lose children in it.
  const TreeNoCopies once;
  // Each section fetches a leaf or two of its own, anywhere in the pool.
  const BufScatteredUse scattered;
  KillWalk walk;
  std::memcpy(walk.seek.bytes, t.key.bytes, t.key.length);
  walk.seek.count = t.key.count;
  for (bool first = true; !walk.done; first = false) {
    if (t.journal ? walk.pass / kCheckEvery > walk.checked / kCheckEvery : !first) {
      db_wait_checks();
      walk.checked = walk.pass;
    }
    // Room for the section's first record at least; it takes its nodes up to the room the
    // buffer has (SectionTake).
    // invariant J4.
    if (t.journal) db_journal_reserve(db_journal_kill_bytes(t.global, kMaxKeyBytes, kJournalLongestValue));
    const CacheSection section(kGblTreePages);
    // The section's records go to the journal together, before mutex_cache goes.
    const JournalBatch records;
    uint64_t root = 0;
    if (!db_gds_find_root(t.name, t.database, &root, false)) {
      // Nothing to delete; the KILL of the node is still counted and journaled, as it
      // is for an existing global.
      if (first && t.with_top) {
        stat_add(stat_globals_killed);
        if (t.journal) db_gbl_tree_kill_journal().write(t.global, t.key.bytes, t.key.count, nullptr);
      }
      return;
    }
    kill_section(t, root, walk);
  }
}

// A routine's compiled object changed: KILL or KSUBSCRIPTS of ^rOBJ drops every routine
// of the namespace, any form with a subscript the routine it names.
void drop_routines(const RefRecord& ref, KillForm form) {
  if (rt_var_string_view(ref.name) != "rOBJ") return;
  if (ref.count > 0)
    db_drop_routine(ref.nspace, ref.subscripts[0]);
  else if (form != kill_value_only)
    db_drop_routine(ref.nspace, nullptr);
}

void kill(RefRecord& ref, const GlobalPlace& place, KillForm form) {
  const KillTarget t = target(ref, place, form);
  // Also after an error: the nodes deleted before it stay deleted.
  {
    const OnError undo([&] { drop_routines(ref, form); });
    if (form == kill_value_only)
      kill_one(t);
    else
      kill_subtree(t);
  }
  drop_routines(ref, form);
}

void no_routines_run(const Value*, const Value*) {}

}  // namespace

Upcall<void(const Value*, const Value*)> db_drop_routine{"drop_routine", no_routines_run};

KillJournal& db_gbl_tree_kill_journal() {
  static KillJournal journal{db_journal_write_kill, db_journal_write_framed};
  return journal;
}

void db_gbl_tree_kill(RefRecord& ref, const GlobalPlace& place) { kill(ref, place, kill_node); }

void db_gbl_tree_kill_value(RefRecord& ref, const GlobalPlace& place) { kill(ref, place, kill_value_only); }

void db_gbl_tree_kill_subscripts(RefRecord& ref, const GlobalPlace& place) { kill(ref, place, kill_descendants); }

}  // namespace kovra
