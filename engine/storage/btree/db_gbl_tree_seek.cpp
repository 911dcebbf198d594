#include "engine/storage/btree/db_gbl_tree_seek.h"

#include <cstring>

#include "engine/core/rt_error.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree";

[[noreturn]] void damaged(int line) { rt_raise_kind(ek_database, kModule, line); }

// The key's subscripts from `from` on against the n subscripts at b, which end by
// `limit`; `matched` gets the key's subscripts that are equal up to where it is decided.
inline int compare_from(const TreeSeekKey& k, int from, const uint8_t* b, int n, const uint8_t* limit, int* matched) {
  int i = from;
  for (int j = 0; i < k.count && j < n; ++i, ++j) {
    if (b >= limit || b + 1 + *b > limit) damaged(__LINE__);
    if (k.null_last && i == k.count - 1) {
      *matched = i;
      return 1;
    }
    if (const int c = tree_subscript_order(k.at[i], b)) {
      *matched = i;
      return c;
    }
    b += 1 + *b;
  }
  *matched = i;
  const int rest = k.count - from;
  return (rest > n) - (rest < n);
}

// Reads the header of the entry at s.offset and orders the key against it.
inline void measure(TreeSeek& s, const TreeSeekKey& k) {
  const uint8_t* at = s.page + s.offset;
  const size_t header = s.pointer ? kPointerEntryHeader : kDataEntryHeader;
  if (s.offset + header > s.end) damaged(__LINE__);
  if (s.pointer) {
    s.size = header + tree_field<uint16_t>(at, 8);
    s.shared = at[10];
    s.stored = at[11];
  } else {
    s.size = header + tree_field<uint16_t>(at, 0);
    s.shared = at[4];
    s.stored = at[5];
  }
  if (s.offset + s.size > s.end || s.shared + s.stored > kMaxSubscripts) damaged(__LINE__);
  const uint8_t* subscripts = at + header;
  const uint8_t* limit = at + s.size;
  if (s.shared == 0) {
    s.base = subscripts;
    s.base_count = s.stored;
    s.base_cmp = compare_from(k, 0, subscripts, s.stored, limit, &s.matched);
    s.cmp = s.base_cmp;
    return;
  }
  if (!s.base || s.shared > s.base_count) damaged(__LINE__);
  if (s.shared > s.matched) {
    // Its subscript at the key's first difference from the base is the base's.
    s.cmp = s.base_cmp;
    return;
  }
  int unused = 0;
  s.cmp = compare_from(k, s.shared, subscripts, s.stored, limit, &unused);
}

// Sets the block; false when it has no entries.
bool seek_open(TreeSeek& s, const uint8_t* page) {
  s.page = page;
  s.end = tree_entries_end(page, s.pointer);
  s.offset = kTreeHeaderSize;
  s.size = 0;
  s.base = nullptr;
  s.base_count = 0;
  s.matched = 0;
  s.base_cmp = 0;
  s.cmp = 0;
  s.indexed = false;
  return s.offset < s.end;
}

// The most entries a block holds: each takes at least its header.
constexpr size_t kMostEntries = kBlockSize / kDataEntryHeader;

// The key against the base entry at `offset` of the block `s` opened.
int base_order(const TreeSeek& s, const TreeSeekKey& k, size_t offset) {
  const uint8_t* at = s.page + offset;
  const size_t header = s.pointer ? kPointerEntryHeader : kDataEntryHeader;
  const size_t size = header + tree_field<uint16_t>(at, s.pointer ? 8 : 0);
  int matched = 0;
  return compare_from(k, 0, at + header, at[s.pointer ? 11 : 5], at + size, &matched);
}

// A walk over a block's base entries compares the key with every this many-th base it
// passes and ends at the first such base the key stops on: the bases after it are never
// reached, and those since the base compared before it are halved.
constexpr size_t kBaseStride = 16;

// The base entries (those that store their whole key) of the block `s` opened, found by
// the entries' sizes alone, each entry's size and counts checked as the steps check
// them, into `bases` up to the first compared base the key stops on (`stops`); gives the
// bases recorded, 0 when the first entry is not a base (which the steps report as
// damage), and in `passed` how many of them the key was found not to stop on.
template <bool kPointer, class Stops>
size_t base_offsets_of(const TreeSeek& s, const TreeSeekKey& k, Stops stops, uint16_t* bases, size_t* passed) {
  constexpr size_t header = kPointer ? kPointerEntryHeader : kDataEntryHeader;
  constexpr size_t counts = kPointer ? 10 : 4;
  const uint8_t* page = s.page;
  const size_t end = s.end;
  size_t n = 0;
  *passed = 0;
  size_t offset = s.offset;
  for (; offset + header <= end;) {
    const uint8_t* at = page + offset;
    const size_t size = header + tree_field<uint16_t>(at, kPointer ? 8 : 0);
    const int shared = at[counts];
    if (offset + size > end || shared + at[counts + 1] > kMaxSubscripts) damaged(__LINE__);
    if (shared == 0) {
      bases[n++] = uint16_t(offset);
      if (n % kBaseStride == 0) {
        if (stops(base_order(s, k, offset))) return n;
        *passed = n;
      }
    } else if (n == 0) {
      return 0;
    }
    offset += size;
  }
  // An entry's header runs past the used bytes.
  if (offset < end) damaged(__LINE__);
  return n;
}

}  // namespace

void tree_seek_key_init(TreeSeekKey& k, const uint8_t* key, int count, bool null_last) {
  if (count < 0 || count > kMaxSubscripts + 1) damaged(__LINE__);
  k.count = count;
  k.null_last = null_last && count > 0;
  const uint8_t* p = key;
  for (int i = 0; i < count; ++i) {
    k.at[i] = p;
    p += 1 + *p;
  }
  k.at[count] = p;
}

bool tree_seek_first(TreeSeek& s, const uint8_t* page, const TreeSeekKey& k) {
  if (!seek_open(s, page)) return false;
  measure(s, k);
  return true;
}

void tree_seek_place(TreeSeek& s, const uint8_t* page, const TreeSeekKey& k, size_t offset, const uint8_t* base) {
  if (!seek_open(s, page) || offset >= s.end) damaged(__LINE__);
  s.offset = offset;
  if (base) {
    s.base = base;
    s.base_count = base[-1];
    s.base_cmp = compare_from(k, 0, base, s.base_count, page + s.end, &s.matched);
  }
  measure(s, k);
}

bool tree_seek_next(TreeSeek& s, const TreeSeekKey& k) {
  const size_t next = s.offset + s.size;
  if (next >= s.end) return false;
  s.offset = next;
  measure(s, k);
  return true;
}

bool tree_seek_scan(TreeSeek& s, const uint8_t* page, const TreeSeekKey& k, bool or_equal) {
  const auto stops = [or_equal](int cmp) { return cmp < 0 || (or_equal && cmp == 0); };
  // The bases are found by the entries' sizes and halved first: the steps that compare
  // start at the last base the key does not stop on.
  uint16_t bases[kMostEntries];
  size_t low = 0;
  size_t n = 0;
  if (seek_open(s, page))
    n = s.pointer ? base_offsets_of<true>(s, k, stops, bases, &low) : base_offsets_of<false>(s, k, stops, bases, &low);
  // Past the bases recorded, or on the compared base the key stops on.
  size_t stop = n == low || n % kBaseStride != 0 ? n : n - 1;
  while (low < stop) {
    const size_t mid = low + (stop - low) / 2;
    if (stops(base_order(s, k, bases[mid])))
      stop = mid;
    else
      low = mid + 1;
  }
  if (n == 0 || stop == 0) {
    for (bool more = tree_seek_first(s, page, k); more; more = tree_seek_next(s, k))
      if (stops(s.cmp)) return true;
    return false;
  }
  tree_seek_place(s, page, k, bases[stop - 1], nullptr);
  while (tree_seek_next(s, k))
    if (stops(s.cmp)) return true;
  return false;
}

bool tree_seek_to(TreeSeek& s, const uint8_t* page, const TreeSeekKey& k, bool or_equal) {
  bool found = false;
  if (tree_index_seek(s, page, k, or_equal, &found)) return found;
  return tree_seek_scan(s, page, k, or_equal);
}

void tree_seek_cursor(const TreeSeek& s, TreeCursor& c) {
  tree_cursor_at(c, s.page, s.offset, s.shared > 0 ? s.base : nullptr);
}

}  // namespace kovra
