// The directory chain and the global trees as db_check sees them. Each block is copied
// out of the pool and released before it is looked at, so the walk pins one block at a
// time however deep the tree; a block that does not decode is reported, not raised.
#include "tests/support/db_check_tree.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_block.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/files/db_struct.h"
#include "engine/core/rt_var.h"
#include "tests/support/key_order.h"

namespace kovra {

namespace {

constexpr size_t kNotWalked = SIZE_MAX;

unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

struct TreeCheck {
  int32_t database;
  const DatabaseEntry& entry;
  CheckReport& report;
  std::vector<ReachedBlock>& reached;
  const ErrorState& saved;            // put back after a block that does not decode
  std::unordered_set<uint64_t> seen;  // walked already
};

// One global's tree while it is walked.
struct GlobalTree {
  std::string name;
  uint64_t nodes = 0;
  int depth = 0;  // of the deepest data block
};

// A whole key and its count; `set` false: no bound on that side.
struct KeyBound {
  bool set = false;
  const uint8_t* key = nullptr;
  int count = 0;
};

// An entry of a tree block, decoded.
struct CheckedEntry {
  std::vector<uint8_t> key;
  int count = 0;
  uint16_t tag = 0;
  uint64_t child = 0;
  const uint8_t* value = nullptr;  // inside the block's copy
  KeyBound bound() const { return KeyBound{true, key.data(), count}; }
};

int compare(const KeyBound& a, const KeyBound& b) { return test::key_compare(a.key, a.count, b.key, b.count); }

// Records a reference to the block. Returns its place in `reached`, or kNotWalked for a
// block that must not be walked: one of the layout, outside the files or walked before
// (the reached list shows those to the map check).
size_t reach(TreeCheck& t, uint64_t block) {
  t.reached.push_back(ReachedBlock{block, 0});
  if (check_layout_type(block) >= 0 || !db_config_block_present(&t.entry, block) || !t.seen.insert(block).second)
    return kNotWalked;
  return t.reached.size() - 1;
}

std::vector<uint8_t> read_block(const TreeCheck& t, uint64_t block) {
  BlockRef ref{t.database, block, nullptr};
  BlockRefGuard guard(ref);
  db_buf_ref_fetch(ref);
  std::vector<uint8_t> copy(ref.page, ref.page + kBlockSize);
  guard.release(release_unchanged);
  return copy;
}

// The entries of a tree block's copy in order; false (reported) when they do not decode.
// The cursor raises on damage: the process's error state is put back afterwards.
bool decode(TreeCheck& t, uint64_t block, const uint8_t* page, std::vector<CheckedEntry>& entries) {
  rt_error_state().ecode_recording = false;
  try {
    TreeCursor c;
    for (bool more = tree_cursor_first(c, page); more; more = tree_cursor_next(c)) {
      CheckedEntry e;
      e.key.resize(kMaxKeyBytes);
      e.key.resize(tree_entry_key(c.entry, e.key.data()));
      e.count = c.entry.count();
      e.tag = c.entry.tag;
      e.child = c.entry.child;
      e.value = c.entry.value;
      entries.push_back(std::move(e));
    }
  } catch (const mexception& e) {
    rt_error_state_restore(t.saved);
    check_add(t.report, check_tree_block, block, "block %llu: its entries do not decode (%s*%d)", ull(block), e.module,
              e.line);
    return false;
  }
  rt_error_state().ecode_recording = t.saved.ecode_recording;
  return true;
}

// A long value's chain from its first block; `holder` is the data block of its entry.
void check_long_chain(TreeCheck& t, uint64_t first, uint64_t holder) {
  uint64_t prev = 0;
  size_t total = 0;
  int pieces = 0;
  for (uint64_t block = first; block != 0;) {
    if (pieces == kMaxLongPieces) {
      check_add(t.report, check_long_value, first,
                "long value at block %llu (entry in block %llu): more than %d blocks", ull(first), ull(holder),
                kMaxLongPieces);
      return;
    }
    const size_t at = reach(t, block);
    if (at == kNotWalked) return;
    const std::vector<uint8_t> page = read_block(t, block);
    const uint16_t type = db_block_type(page.data());
    if (type != blk_long_value) {
      check_add(t.report, check_long_value, block, "block %llu: type %u in the long value of block %llu", ull(block),
                type, ull(holder));
      return;
    }
    t.reached[at].type = blk_long_value;
    const uint64_t back = tree_field<uint64_t>(page.data(), kLongPrevOffset);
    const uint64_t next = tree_field<uint64_t>(page.data(), kLongNextOffset);
    const size_t length = tree_field<uint16_t>(page.data(), kLongLengthOffset);
    if (back != prev)
      check_add(t.report, check_long_value, block, "block %llu: previous piece %llu, but %llu comes before it",
                ull(block), ull(back), ull(prev));
    if (length > kLongPieceSize || (next != 0 && length != kLongPieceSize))
      check_add(t.report, check_long_value, block, "block %llu: piece of %zu bytes%s", ull(block), length,
                next != 0 ? " before the last" : "");
    total += length;
    ++pieces;
    prev = block;
    block = next;
  }
  if (total <= kMaxInlineString || total > kMaxStringLength || pieces != tree_long_pieces(total))
    check_add(t.report, check_long_value, first,
              "long value at block %llu (entry in block %llu): %zu bytes in %d blocks", ull(first), ull(holder), total,
              pieces);
}

// Keys ascend within the block and lie from `low` (inclusive) to `high` (exclusive);
// reports the first that does not.
void check_order(TreeCheck& t, uint64_t block, const std::vector<CheckedEntry>& entries, const KeyBound& low,
                 const KeyBound& high) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const KeyBound key = entries[i].bound();
    const char* fault = nullptr;
    if (i > 0 && compare(entries[i - 1].bound(), key) >= 0)
      fault = "not after the key before it";
    else if ((low.set && compare(key, low) < 0) || (high.set && compare(key, high) >= 0))
      fault = "outside the separators of its parent";
    if (fault) {
      check_add(t.report, check_tree_order, block, "block %llu: key of entry %zu is %s", ull(block), i, fault);
      return;
    }
  }
}

void check_data(TreeCheck& t, GlobalTree& g, uint64_t block, int depth, const std::vector<CheckedEntry>& entries) {
  // Leaves may lie at different depths: KILL hangs a lone grandchild in its parent's place.
  g.depth = std::max(g.depth, depth);
  if (entries.empty() && depth > 1)
    check_add(t.report, check_tree_block, block, "block %llu: empty data block below the root", ull(block));
  g.nodes += entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const CheckedEntry& e = entries[i];
    if (e.tag != rt_name_hash(e.key.data(), e.key.size()))
      check_add(t.report, check_tree_tag, block, "block %llu: entry %zu has tag %u, its key hashes to %u", ull(block),
                i, e.tag, rt_name_hash(e.key.data(), e.key.size()));
    if (tree_is_long_ref(e.value)) check_long_chain(t, tree_long_first(e.value), block);
  }
}

void check_subtree(TreeCheck& t, GlobalTree& g, uint64_t block, int depth, const KeyBound& low, const KeyBound& high) {
  const size_t at = reach(t, block);
  if (at == kNotWalked) return;
  if (depth > kGblTreeMaxDepth) {
    check_add(t.report, check_tree_depth, block, "block %llu: deeper than %d levels", ull(block), kGblTreeMaxDepth);
    return;
  }
  const std::vector<uint8_t> copy = read_block(t, block);
  const uint8_t* page = copy.data();
  const uint16_t type = db_block_type(page);
  if (type != blk_pointer && type != blk_data) {
    check_add(t.report, check_tree_block, block, "block %llu: type %u in the tree of %s", ull(block), type,
              g.name.c_str());
    return;
  }
  t.reached[at].type = uint8_t(type);
  if (tree_name(page) != g.name)
    check_add(t.report, check_tree_block, block, "block %llu: header names %.*s in the tree of %s", ull(block),
              int(tree_name(page).size()), tree_name(page).data(), g.name.c_str());
  std::vector<CheckedEntry> entries;
  if (!decode(t, block, page, entries)) return;
  check_order(t, block, entries, low, high);
  if (type == blk_data) {
    check_data(t, g, block, depth, entries);
    return;
  }
  if (entries.empty())
    check_add(t.report, check_tree_block, block, "block %llu: pointer block with its rightmost child only", ull(block));
  // Entry i's child holds the keys from entry i-1's key up to entry i's.
  for (size_t i = 0; i <= entries.size(); ++i) {
    const KeyBound from = i == 0 ? low : entries[i - 1].bound();
    const bool last = i == entries.size();
    check_subtree(t, g, last ? tree_rightmost_child(page) : entries[i].child, depth + 1, from,
                  last ? high : entries[i].bound());
  }
}

struct DirectoryEntry {
  std::string name;
  uint64_t root;
};

bool zero_bytes(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The entries of one directory block in the chain; `last` is the greatest name so far.
void check_directory_block(TreeCheck& t, uint64_t block, const uint8_t* page, std::string& last,
                           std::vector<DirectoryEntry>& globals) {
  const int count = tree_field<uint16_t>(page, kDirCountOffset);
  if (count > kDirMaxEntries) {
    check_add(t.report, check_directory, block, "directory block %llu: %d entries", ull(block), count);
    return;
  }
  for (int i = 0; i < kDirMaxEntries; ++i) {
    const uint8_t* entry = page + kDirEntriesOffset + kDirEntrySize * size_t(i);
    if (i >= count) {
      if (!zero_bytes(entry, kDirEntrySize)) {
        check_add(t.report, check_directory, block, "directory block %llu: entry %d past the count is not empty",
                  ull(block), i);
        return;
      }
      continue;
    }
    const size_t length = tree_field<uint16_t>(entry, 0);
    if (length == 0 || length > kTreeNameLimit) {
      check_add(t.report, check_directory, block, "directory block %llu: entry %d has a name of %zu bytes", ull(block),
                i, length);
      continue;
    }
    const std::string name(reinterpret_cast<const char*>(entry + 2), length);
    const uint64_t root = tree_field<uint64_t>(entry, kDirEntryRootOffset);
    if (!last.empty() && name <= last)
      check_add(t.report, check_directory, block, "directory block %llu: entry %d (%s) does not follow %s", ull(block),
                i, name.c_str(), last.c_str());
    last = std::max(last, name);
    if (root == 0)
      check_add(t.report, check_directory, block, "directory block %llu: entry %d (%s) has root 0", ull(block), i,
                name.c_str());
    else
      globals.push_back(DirectoryEntry{name, root});
  }
}

// Walks the chain from block 2; returns the globals it lists, in order.
std::vector<DirectoryEntry> check_directory_chain(TreeCheck& t) {
  std::vector<DirectoryEntry> globals;
  std::string last;
  uint64_t prev = 0;
  for (uint64_t block = kDirectoryFirstBlock;;) {
    size_t at = kNotWalked;
    if (block != kDirectoryFirstBlock && (at = reach(t, block)) == kNotWalked) break;
    const std::vector<uint8_t> page = read_block(t, block);
    const uint16_t type = db_block_type(page.data());
    if (type != blk_directory) {
      check_add(t.report, check_directory, block, "block %llu: type %u in the directory chain", ull(block), type);
      break;
    }
    if (at != kNotWalked) t.reached[at].type = blk_directory;
    const uint64_t back = tree_field<uint64_t>(page.data(), kDirPrevOffset);
    const uint64_t next = tree_field<uint64_t>(page.data(), kDirNextOffset);
    const bool more = next != 0 && next != ~uint64_t(0);
    if (back != prev)
      check_add(t.report, check_directory, block, "directory block %llu: previous block %llu, but %llu comes before it",
                ull(block), ull(back), ull(prev));
    if (tree_field<uint16_t>(page.data(), kDirCountOffset) == 0 && (block != kDirectoryFirstBlock || more))
      check_add(t.report, check_directory, block, "directory block %llu: empty, but in the chain", ull(block));
    check_directory_block(t, block, page.data(), last, globals);
    if (!more) break;
    prev = block;
    block = next;
  }
  return globals;
}

}  // namespace

void check_trees(int32_t database, const DatabaseEntry& entry, CheckReport& report,
                 std::vector<ReachedBlock>& reached) {
  ErrorState saved;
  rt_error_state_save(saved);
  TreeCheck t{database, entry, report, reached, saved, {}};
  for (const DirectoryEntry& d : check_directory_chain(t)) {
    GlobalTree g{d.name};
    check_subtree(t, g, d.root, 1, KeyBound{}, KeyBound{});
    report.globals.push_back(CheckGlobal{d.name, d.root, g.nodes, g.depth});
  }
}

}  // namespace kovra
