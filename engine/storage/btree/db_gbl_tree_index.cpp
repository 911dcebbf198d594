#include "engine/storage/btree/db_gbl_tree_index.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/btree/db_gbl_tree_index_slots.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

thread_local std::unique_ptr<TreeIndexSlot[], TreeIndexSlotsFree> tree_index_slots;
thread_local std::unique_ptr<uint8_t[]> tree_index_older;
thread_local TreeIndexSlot* tree_index_located = nullptr;

namespace {

constexpr const char* kModule = "db_gbl_tree";
// Bytes compared and copied start after the CRC word, which the write daemon rewrites.
constexpr size_t kCopyFrom = 4;

[[noreturn]] void damaged(int line) { rt_raise_kind(ek_database, kModule, line); }

// The set a page falls in: its first slot and its index.
size_t set_of(const uint8_t* page, bool pointer) {
  if (!tree_index_slots) {
    constexpr size_t sets = kTreeIndexPointerSets + kTreeIndexDataSets;
    tree_index_slots.reset(static_cast<TreeIndexSlot*>(std::calloc(kTreeIndexWays * sets, sizeof(TreeIndexSlot))));
    if (!tree_index_slots) throw std::bad_alloc();
    tree_index_older = std::make_unique<uint8_t[]>(sets);
  }
  const size_t n = reinterpret_cast<uintptr_t>(page) / kBlockSize;
  return pointer ? kTreeIndexDataSets + n % kTreeIndexPointerSets : n % kTreeIndexDataSets;
}

thread_local bool g_trust_stamps = false;
thread_local bool g_unlocked = false;
thread_local bool g_no_copies = false;

// The slot that holds the page's copy, or the one to take for it (then marked the
// newer of its set).
TreeIndexSlot& slot_of(const uint8_t* page, bool pointer) {
  // Reads in a row mostly search the page of the one before.
  if (tree_index_located && tree_index_located->page == page) return *tree_index_located;
  const size_t set = set_of(page, pointer);
  TreeIndexSlot* ways = &tree_index_slots[kTreeIndexWays * set];
  for (size_t w = 0; w < kTreeIndexWays; ++w) {
    if (ways[w].page == page || ways[w].pending == page) {
      tree_index_older[set] = uint8_t(1 - w);
      return ways[w];
    }
  }
  TreeIndexSlot& taken = ways[tree_index_older[set]];
  tree_index_older[set] = uint8_t(1 - tree_index_older[set]);
  return taken;
}

// invariants S4, H1: the stamp stands for the bytes only in a read; else compared byte by byte,
// never without a lock (S5).
bool copy_valid(TreeIndexSlot& slot, const uint8_t* page) {
  if (slot.page != page) return false;
  // Mostly no count moved since the last use: the inline look at the counts settles it.
  if (g_trust_stamps && db_buf_stamps_renew(&slot.stamp, 1)) return true;
  // Without mutex_cache the page may be changing under the comparison.
  if (g_unlocked) return false;
  if (tree_used(page) != slot.used ||
      std::memcmp(page + kCopyFrom, slot.copy + kCopyFrom, kTreeHeaderSize + slot.used - kCopyFrom) != 0)
    return false;
  slot.stamp = db_buf_stamp(page);
  return true;
}

// Checks the entry at `offset` (ending by `end`) and records it; `base` is the offset
// of the subscripts of the base key so far (0: none), moved to the entry when it stores
// its whole key. Returns the entry's size.
// Made for each kind of block, so that a copy's entries are recorded with the kind's
// sizes and offsets as constants, and put in line in the loop over the entries.
template <bool pointer>
[[gnu::always_inline]] inline size_t record_entry(TreeIndexSlot& slot, const uint8_t* page, size_t offset, size_t end, size_t& base) {
  const uint8_t* at = page + offset;
  const size_t header = pointer ? kPointerEntryHeader : kDataEntryHeader;
  if (offset + header > end || slot.count == kTreeIndexMaxEntries) damaged(__LINE__);
  const size_t size = header + tree_field<uint16_t>(at, pointer ? 8 : 0);
  const int shared = at[pointer ? 10 : 4];
  const int stored = at[pointer ? 11 : 5];
  if (offset + size > end || shared + stored > kMaxSubscripts) damaged(__LINE__);
  const size_t key_bytes = tree_subscripts_within(at + header, stored, at + size);
  if (pointer && key_bytes + header != size) damaged(__LINE__);
  if (shared == 0) {
    base = offset + header;
  } else if (base == 0 || shared > page[base - 1]) {
    damaged(__LINE__);
  }
  slot.entries[slot.count].offset = uint16_t(offset);
  slot.entries[slot.count].base = uint16_t(base);
  ++slot.count;
  return size;
}

void build(TreeIndexSlot& slot, const uint8_t* page) {
  slot.page = nullptr;
  slot.pending = nullptr;
  slot.count = 0;
  slot.last = 0;
  slot.hit = false;
  slot.far = false;
  const bool pointer = db_block_type(page) == blk_pointer;
  const size_t used = tree_used(page);
  const size_t end = kTreeHeaderSize + used - (pointer ? kRightmostChildSize : 0);
  size_t base = 0;
  if (pointer) {
    for (size_t offset = kTreeHeaderSize; offset < end;) offset += record_entry<true>(slot, page, offset, end, base);
  } else {
    for (size_t offset = kTreeHeaderSize; offset < end;) offset += record_entry<false>(slot, page, offset, end, base);
  }
  std::memcpy(slot.copy, page, kTreeHeaderSize + used);
  slot.used = used;
  slot.stamp = db_buf_stamp(page);
  slot.page = page;
}

// The key against entry i: its base's first `shared` subscripts, then its stored ones
// (an entry that stores its whole key is its own base).
int key_against(const TreeSeekKey& k, bool pointer, const TreeIndexSlot& slot, size_t i) {
  const uint8_t* page = slot.copy;
  const uint8_t* at = page + slot.entries[i].offset;
  const size_t header = pointer ? kPointerEntryHeader : kDataEntryHeader;
  const int shared = at[header - 2];
  const int count = shared + at[header - 1];
  const int n = k.count < count ? k.count : count;
  const int after = k.null_last ? k.count - 1 : n;  // the subscript that orders after everything
  const uint8_t* b = page + slot.entries[i].base;
  for (int j = 0; j < n; ++j) {
    if (j == shared) b = at + header;
    if (j == after) return 1;
    if (const int c = tree_subscript_order(k.at[j], b)) return c;
    b += 1 + *b;
  }
  return (k.count > count) - (k.count < count);
}

// Moves the offsets and bases of n entries by `delta` (modulo 2^16): their 16-bit fields
// lie side by side, added eight at a time.
void move_entries(TreeIndexEntry* entries, size_t n, uint16_t delta) {
  static_assert(sizeof(TreeIndexEntry) == 2 * sizeof(uint16_t));
  using Lanes = uint16_t __attribute__((vector_size(16)));
  constexpr size_t kPerLanes = sizeof(Lanes) / sizeof(TreeIndexEntry);
  auto* bytes = reinterpret_cast<unsigned char*>(entries);
  size_t k = 0;
  for (; k + kPerLanes <= n; k += kPerLanes) {
    Lanes lanes;
    std::memcpy(&lanes, bytes + k * sizeof(TreeIndexEntry), sizeof lanes);
    lanes += delta;
    std::memcpy(bytes + k * sizeof(TreeIndexEntry), &lanes, sizeof lanes);
  }
  for (; k < n; ++k) {
    entries[k].offset = uint16_t(entries[k].offset + delta);
    entries[k].base = uint16_t(entries[k].base + delta);
  }
}

}  // namespace

bool tree_index_locate(const uint8_t* page, const TreeSeekKey& k, bool or_equal, TreeIndexPlace& place) {
  if (g_no_copies) return false;
  const uint16_t type = db_block_type(page);
  if (type != blk_pointer && type != blk_data) return false;
  TreeIndexSlot& slot = slot_of(page, type == blk_pointer);
  if (!copy_valid(slot, page)) {
    if (g_unlocked) return false;
    if (tree_used(page) > kTreeSpace || (type == blk_pointer && tree_used(page) < kRightmostChildSize)) return false;
    if (type == blk_data && slot.pending != page) {
      slot.pending = page;
      return false;
    }
    build(slot, page);
  }
  const bool pointer = type == blk_pointer;
  // The first entry the key orders before (or_equal: not after). Reads in key order
  // stop on the entry after the last one or on the same: those two are tried first, the
  // one after first when the last search found its key; not after a search that ended
  // away from them (keys read in no order), whose tries would be in vain. An entry equal
  // to the key settles the place: the entries before it are all lower.
  int cmp = 1;  // the key against the entry measured last
  const auto stops_at = [&](size_t i) __attribute__((always_inline)) {
    cmp = key_against(k, pointer, slot, i);
    return cmp < 0 || (or_equal && cmp == 0);
  };
  size_t low = 0;
  size_t high = slot.count;
  int high_cmp = 1;  // the key against entry `high`
  const auto stop_high = [&](size_t i) {
    high = i;
    high_cmp = cmp;
  };
  // With `high` just stopped at entry i, whether the search ends there: the key equals
  // it, or i is the first entry or the key lies after the one before it.
  const auto ends_at = [&](size_t i) { return cmp == 0 || i == 0 || !stops_at(i - 1); };
  const size_t before = slot.last;
  if (!slot.far && slot.last < slot.count) {
    const size_t near = slot.last;
    const size_t next = near + 1;
    if (slot.hit && next < slot.count) {
      if (!stops_at(next)) {
        low = next + 1;
      } else {
        stop_high(next);
        if (ends_at(next)) {
          low = next;
        } else {
          stop_high(near);
          if (ends_at(near))
            low = near;
          else
            stop_high(near - 1);
        }
      }
    } else if (stops_at(near)) {
      stop_high(near);
      if (ends_at(near))
        low = near;
      else
        stop_high(near - 1);
    } else {
      low = near + 1;
      if (low < slot.count && stops_at(low)) stop_high(low);
    }
  }
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    // The entry the next step measures is one of two: the bytes of both are asked for
    // from memory while this one is measured, so that a step of a copy searched seldom
    // waits first for the entry's record and then for its bytes.
    if (const size_t below = low + (mid - low) / 2; below < mid)
      __builtin_prefetch(slot.copy + slot.entries[below].offset);
    if (const size_t above = mid + 1 + (high - mid - 1) / 2; above < high)
      __builtin_prefetch(slot.copy + slot.entries[above].offset);
    if (stops_at(mid))
      stop_high(mid);
    else
      low = mid + 1;
  }
  slot.last = low;
  slot.hit = high_cmp == 0;
  slot.far = low < before || low > before + 2;
  tree_index_located = &slot;
  place.position = low;
  place.count = slot.count;
  place.cmp = high_cmp;
  return true;
}

void tree_index_prefetch_pointer(const uint8_t* page) {
  __builtin_prefetch(page);
  if (!tree_index_slots) return;
  const TreeIndexSlot* ways = &tree_index_slots[kTreeIndexWays * set_of(page, true)];
  for (size_t w = 0; w < kTreeIndexWays; ++w) {
    __builtin_prefetch(&ways[w]);
    __builtin_prefetch(&ways[w].stamp.page_changes);
  }
}

namespace {

// The slot tree_index_locate placed a key in last, for entry i of the page.
const TreeIndexSlot& located(const uint8_t* page, size_t i) {
  const TreeIndexSlot* slot = tree_index_located;
  if (!slot || slot->page != page || i >= slot->count) damaged(__LINE__);
  return *slot;
}

// Bytes of n subscripts at p.
size_t subscripts_bytes(const uint8_t* p, int n) {
  size_t bytes = 0;
  for (int j = 0; j < n; ++j) bytes += 1 + size_t(p[bytes]);
  return bytes;
}

}  // namespace

int tree_index_key(const uint8_t* page, size_t i, uint8_t* out) {
  const TreeIndexSlot& slot = located(page, i);
  const uint8_t* at = slot.copy + slot.entries[i].offset;
  const size_t header = db_block_type(slot.copy) == blk_pointer ? kPointerEntryHeader : kDataEntryHeader;
  const int shared = at[header - 2];
  const int stored = at[header - 1];
  const size_t from_base = subscripts_bytes(slot.copy + slot.entries[i].base, shared);
  const size_t own = subscripts_bytes(at + header, stored);
  if (from_base + own > kMaxKeyBytes) damaged(__LINE__);
  rt_var_move_bytes(out, slot.copy + slot.entries[i].base, from_base);
  rt_var_move_bytes(out + from_base, at + header, own);
  return shared + stored;
}

const uint8_t* tree_index_value(const uint8_t* page, size_t i, uint16_t* tag) {
  const TreeIndexSlot& slot = located(page, i);
  const uint8_t* at = slot.copy + slot.entries[i].offset;
  if (db_block_type(slot.copy) != blk_data) damaged(__LINE__);
  const size_t length = tree_field<uint16_t>(at, 0);
  const size_t key_bytes = subscripts_bytes(at + kDataEntryHeader, at[5]);
  const uint8_t* value = at + kDataEntryHeader + key_bytes;
  if (key_bytes + tree_stored_value_size(value) != length) damaged(__LINE__);
  *tag = tree_field<uint16_t>(at, 2);
  return value;
}

void tree_index_mark(const uint8_t* page, size_t i, TreeIndexMark& mark) {
  const TreeIndexSlot& slot = located(page, i);
  mark.page = nullptr;
  if (!g_trust_stamps) return;
  mark.page = page;
  mark.slot = size_t(&slot - tree_index_slots.get());
  mark.entry = i;
  mark.stamp = slot.stamp;
}

bool tree_index_return(TreeIndexMark& mark, size_t* count, bool stamp_unchanged) {
  if (!mark.page || !tree_index_slots || !g_trust_stamps) return false;
  TreeIndexSlot& slot = tree_index_slots[mark.slot];
  // With the page unchanged since the mark, a copy still taken for it (even one made
  // again since) holds the entries it held then.
  if (slot.page != mark.page || mark.entry >= slot.count) return false;
  if (!stamp_unchanged && !db_buf_stamp_unchanged(mark.stamp, db_buf_pool_mapped()) && !db_buf_stamp_renew(mark.stamp))
    return false;
  tree_index_located = &slot;
  *count = slot.count;
  return true;
}

bool tree_index_seek(TreeSeek& s, const uint8_t* page, const TreeSeekKey& k, bool or_equal, bool* found) {
  TreeIndexPlace place;
  if (!tree_index_locate(page, k, or_equal, place)) return false;
  *found = place.position < place.count;
  if (place.count == 0) {
    tree_seek_first(s, page, k);
  } else {
    const TreeIndexSlot& slot = *tree_index_located;
    const size_t i = *found ? place.position : place.count - 1;
    tree_seek_place(s, page, k, slot.entries[i].offset, page + slot.entries[i].base);
  }
  s.indexed = true;
  return true;
}

TreeReadScope::TreeReadScope() : outer_(g_trust_stamps) { g_trust_stamps = db_buf_section_depth() == 1; }

TreeReadScope::~TreeReadScope() { g_trust_stamps = outer_; }

bool tree_read_trusts_stamps() { return g_trust_stamps; }

// invariant S5: reads only this process's copies, on the tree's shard (S3).
TreeUnlockedRead::TreeUnlockedRead(uint64_t root)
    : outer_trust_(g_trust_stamps), outer_unlocked_(g_unlocked), shard_(root) {
  g_trust_stamps = true;
  g_unlocked = true;
}

TreeUnlockedRead::~TreeUnlockedRead() {
  g_trust_stamps = outer_trust_;
  g_unlocked = outer_unlocked_;
}

bool tree_read_unlocked() { return g_unlocked; }

TreeNoCopies::TreeNoCopies() : outer_(g_no_copies) { g_no_copies = true; }

TreeNoCopies::~TreeNoCopies() { g_no_copies = outer_; }

void tree_index_rewritten(const uint8_t* page, size_t at, size_t size, const BufStamp& stamp) noexcept {
  if (!tree_index_slots || db_block_type(page) != blk_data) return;
  TreeIndexSlot& slot = slot_of(page, false);
  if (slot.page != page || slot.used != tree_used(page)) return;
  std::memcpy(slot.copy + kCopyFrom, page + kCopyFrom, kTreeHeaderSize - kCopyFrom);
  std::memcpy(slot.copy + at, page + at, size);
  // The change was released (counted): the page's stamp now stands for these bytes.
  slot.stamp = stamp;
}

void tree_index_edited(const uint8_t* page, size_t offset, size_t old_used, bool replaced) noexcept {
  if (!tree_index_slots) return;
  const uint16_t type = db_block_type(page);
  if (type != blk_data && type != blk_pointer) return;
  const bool pointer = type == blk_pointer;
  TreeIndexSlot& slot = slot_of(page, pointer);
  if (slot.page != page || slot.used != old_used) return;
  slot.page = nullptr;
  const size_t used = tree_used(page);
  if (used > kTreeSpace) return;
  // A pointer block's entries end before its rightmost child.
  const size_t tail = pointer ? kRightmostChildSize : 0;
  const size_t old_end = kTreeHeaderSize + old_used - tail;
  // The entries before `offset` kept their bytes. The change is mostly at the entry the
  // last search stopped on, or right after the last change (keys set in order).
  size_t pos = slot.last < slot.count ? slot.last : slot.count;
  if ((pos > 0 && slot.entries[pos - 1].offset >= offset) || (pos < slot.count && slot.entries[pos].offset < offset)) {
    pos = 0;
    size_t high = slot.count;
    while (pos < high) {
      const size_t mid = pos + (high - pos) / 2;
      if (slot.entries[mid].offset < offset)
        pos = mid + 1;
      else
        high = mid;
    }
  }
  if (pos < slot.count ? slot.entries[pos].offset != offset : replaced || offset != old_end) return;
  // The entries after the changed one kept their bytes too, moved by the change in size:
  // their records move along, and those whose base lay before `offset` take the base
  // that follows the new entry.
  const size_t after = replaced ? pos + 1 : pos;
  const size_t moved = slot.count - after;
  if (pos + 1 + moved > kTreeIndexMaxEntries) return;
  // Where the moved entries began: a base from there on moved with them.
  const size_t moved_from = after < slot.count ? slot.entries[after].offset : old_end;
  std::memmove(slot.entries + pos + 1, slot.entries + after, moved * sizeof slot.entries[0]);
  slot.count = pos;
  size_t base = pos > 0 ? slot.entries[pos - 1].base : 0;
  const size_t end = kTreeHeaderSize + used;
  try {
    if (pointer)
      record_entry<true>(slot, page, offset, end - tail, base);
    else
      record_entry<false>(slot, page, offset, end - tail, base);
  } catch (const std::exception&) {
    // The entry was written by this process a moment ago; the copy is simply dropped.
    return;
  }
  const uint16_t delta = uint16_t(used - old_used);  // modulo 2^16: adding it moves back as well
  const size_t last = pos + 1 + moved;
  // The moved entries up to the first that stores its whole key had their base before
  // them; from that one on, every base moved too.
  size_t i = pos + 1;
  for (; i < last && slot.entries[i].base < moved_from; ++i) {
    slot.entries[i].offset = uint16_t(slot.entries[i].offset + delta);
    // Its shared subscripts must be in the new base too.
    if (base == 0 || page[slot.entries[i].offset + (pointer ? 10 : 4)] > page[base - 1]) return;
    slot.entries[i].base = uint16_t(base);
  }
  move_entries(slot.entries + i, last - i, delta);
  slot.count = last;
  slot.last = pos + 1;
  slot.hit = false;
  slot.far = false;
  std::memcpy(slot.copy + kCopyFrom, page + kCopyFrom, kTreeHeaderSize - kCopyFrom);
  std::memcpy(slot.copy + offset, page + offset, end - offset);
  slot.used = used;
  // The change was released (counted): the page's stamp now stands for these bytes.
  slot.stamp = db_buf_stamp(page);
  slot.page = page;
}

bool tree_index_holds(const uint8_t* page) {
  if (!tree_index_slots || !g_trust_stamps) return false;
  const TreeIndexSlot* ways = &tree_index_slots[kTreeIndexWays * set_of(page, db_block_type(page) == blk_pointer)];
  for (size_t w = 0; w < kTreeIndexWays; ++w)
    if (ways[w].page == page) return db_buf_stamp_holds(ways[w].stamp);
  return false;
}

}  // namespace kovra
