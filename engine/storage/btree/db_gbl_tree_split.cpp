#include "engine/storage/btree/db_gbl_tree_split.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree";
// Entries of a block after a change: the smallest data entry takes 8 bytes.
constexpr int kMaxItems = int((kTreeSpace + kDataEntryHeader + kMaxKeyBytes + kMaxInlineString + 2) / 8) + 1;

[[noreturn]] void damaged(int line) { rt_raise_kind(ek_database, kModule, line); }

size_t header_of(bool pointer) { return pointer ? kPointerEntryHeader : kDataEntryHeader; }

size_t entries_end(const uint8_t* page, bool pointer) {
  return kTreeHeaderSize + tree_used(page) - (pointer ? kRightmostChildSize : 0);
}

// Both entry kinds keep the stored count in the byte before their subscripts.
int base_count(const uint8_t* base) { return base[-1]; }

int common_subscripts(const uint8_t* a, int na, const uint8_t* b, int nb) {
  int k = 0;
  for (; k < na && k < nb; ++k) {
    if (*a != *b || std::memcmp(a + 1, b + 1, *a) != 0) break;
    a += 1 + *a;
    b += 1 + *b;
  }
  return k;
}

size_t write_entry(uint8_t* at, bool pointer, int shared, int stored, const uint8_t* subscripts, size_t bytes,
                   uint16_t tag, const uint8_t* value, size_t value_size, uint64_t child) {
  if (pointer) {
    tree_set_field<uint64_t>(at, 0, child);
    tree_set_field<uint16_t>(at, 8, uint16_t(bytes));
    at[10] = uint8_t(shared);
    at[11] = uint8_t(stored);
    if (bytes) std::memcpy(at + kPointerEntryHeader, subscripts, bytes);
    return kPointerEntryHeader + bytes;
  }
  tree_set_field<uint16_t>(at, 0, uint16_t(bytes + value_size));
  tree_set_field<uint16_t>(at, 2, tag);
  at[4] = uint8_t(shared);
  at[5] = uint8_t(stored);
  if (bytes) std::memcpy(at + kDataEntryHeader, subscripts, bytes);
  if (value_size) std::memcpy(at + kDataEntryHeader + bytes, value, value_size);
  return kDataEntryHeader + bytes + value_size;
}

size_t write_new(uint8_t* at, const BlockEdit& edit, bool whole) {
  const NewEntry& e = edit.entry;
  const int shared = whole ? 0 : e.shared;
  const size_t skip = whole ? 0 : e.shared_bytes;
  return write_entry(at, edit.pointer, shared, e.count - shared, e.key + skip, e.key_bytes - skip, e.tag, e.value,
                     e.value_size, e.child);
}

// The entries of the block after the change, in order: the old ones read by a cursor,
// the new one put in at its place (in place of the replaced one).
struct EditCursor {
  const BlockEdit* edit = nullptr;
  TreeCursor c;
  bool pending = false;  // c is on an old entry not yet stepped to
  bool new_done = false;
  bool is_new = false;
  int index = -1;
};

void edit_start(EditCursor& ec, const BlockEdit& edit, const uint8_t* page) {
  ec.edit = &edit;
  ec.pending = tree_cursor_first(ec.c, page);
}

bool edit_step(EditCursor& ec) {
  if (ec.index >= 0 && !ec.is_new) ec.pending = tree_cursor_next(ec.c);
  ++ec.index;
  if (!ec.new_done && (!ec.pending || ec.c.entry.offset == ec.edit->offset)) {
    ec.is_new = ec.new_done = true;
    if (ec.edit->replace && ec.pending) ec.pending = tree_cursor_next(ec.c);
    return true;
  }
  ec.is_new = false;
  return ec.pending;
}

size_t item_size(const EditCursor& ec) { return ec.is_new ? tree_new_entry_size(*ec.edit) : ec.c.entry.size; }

size_t item_whole_size(const EditCursor& ec) {
  if (ec.is_new) return tree_new_entry_size(*ec.edit) + ec.edit->entry.shared_bytes;
  const TreeEntry& e = ec.c.entry;
  return e.size + (e.shared > 0 ? rt_gbl_key_length(e.shared, e.base) : 0);
}

uint64_t item_child(const EditCursor& ec) {
  if (ec.is_new) return ec.edit->entry.child;
  return ec.c.entry.offset == ec.edit->offset ? ec.edit->right_child : ec.c.entry.child;
}

// An old entry, as it is or (`whole`) storing its whole key; a pointer entry gets `child`.
size_t write_old(uint8_t* at, const TreeEntry& e, bool pointer, bool whole, uint64_t child) {
  if (!whole || e.shared == 0) {
    std::memcpy(at, e.subscripts - header_of(pointer), e.size);
    if (pointer) tree_set_field<uint64_t>(at, 0, child);
    return e.size;
  }
  uint8_t key[kMaxKeyBytes];
  const size_t bytes = tree_entry_key(e, key);
  const size_t value_size = pointer ? 0 : e.size - kDataEntryHeader - e.key_bytes;
  return write_entry(at, pointer, 0, e.count(), key, bytes, e.tag, e.value, value_size, child);
}

size_t item_write(uint8_t* at, const EditCursor& ec, bool whole) {
  if (ec.is_new) return write_new(at, *ec.edit, whole);
  return write_old(at, ec.c.entry, ec.edit->pointer, whole, ec.edit->pointer ? item_child(ec) : 0);
}

// The cut the middle rule makes: the first old entry E ending past the middle of the
// block; data: the right block begins with E when the new key is less, else with the old
// entry after E (E itself when it is the last); pointer: E moves up when the new key is
// less, else the entry after E.
struct MiddleRule {
  int e_index = -1;
  int cmp = 0;
  int after_e = -1;  // the old entry after E
};

void middle_observe(MiddleRule& rule, const EditCursor& ec, size_t middle) {
  const BlockEdit& edit = *ec.edit;
  if (ec.is_new && !edit.replace) return;
  const size_t offset = ec.is_new ? edit.offset : ec.c.entry.offset;
  const size_t size = ec.is_new ? edit.old_size : ec.c.entry.size;
  if (rule.e_index < 0) {
    if (offset + size <= middle) return;
    rule.e_index = ec.index;
    rule.cmp = ec.is_new ? 0 : tree_compare_entry(edit.entry.key, edit.entry.count, ec.c.entry);
  } else if (rule.after_e < 0) {
    rule.after_e = ec.index;
  }
}

int middle_cut(const MiddleRule& rule, bool pointer, int n) {
  if (rule.e_index < 0) return n / 2;
  if (rule.cmp < 0) return rule.e_index;
  if (rule.after_e >= 0) return rule.after_e;
  return pointer ? rule.e_index + 1 : rule.e_index;
}

// The cut of an append before the block's last entry, which the edit names: the one the
// walk below would choose (n - 2) when that entry is not the block's first and the right
// block holds it whole with the new entry. False otherwise: then the walk decides.
bool plan_append_cut(const BlockEdit& edit, SplitPlan& plan) {
  if (edit.pointer || edit.replace || edit.last_entry <= kTreeHeaderSize) return false;
  const size_t end = entries_end(edit.page, false);
  if (edit.offset != end || edit.last_entry >= end) return false;
  TreeCursor c;
  tree_cursor_at(c, edit.page, edit.last_entry, edit.last_base);
  if (c.entry.offset + c.entry.size != end) damaged(__LINE__);
  const size_t whole = c.entry.size + (c.entry.shared > 0 ? rt_gbl_key_length(c.entry.shared, c.entry.base) : 0);
  if (whole + tree_new_entry_size(edit) > kTreeSpace) return false;
  plan.cut = edit.last_entry;
  plan.separator_count = c.entry.count();
  plan.separator_bytes = tree_entry_key(c.entry, plan.separator);
  return true;
}

// Applies the cut of plan_append_cut: the entries before it stay as they are, the last
// one goes whole into the right block with the new entry after it.
void apply_append_cut(const BlockEdit& edit, const SplitPlan& plan, uint8_t* left, uint8_t* right) noexcept {
  const uint8_t* page = edit.page;
  TreeCursor c;
  tree_cursor_at(c, page, plan.cut, edit.last_base);
  const TreeEntry& e = c.entry;
  size_t at = kTreeHeaderSize;
  at += write_entry(right + at, false, 0, e.count(), plan.separator, plan.separator_bytes, e.tag, e.value,
                    e.size - kDataEntryHeader - e.key_bytes, 0);
  at += write_new(right + at, edit, false);
  tree_set_used(right, at - kTreeHeaderSize);
  if (left != page) std::memcpy(left + kTreeHeaderSize, page + kTreeHeaderSize, plan.cut - kTreeHeaderSize);
  tree_set_used(left, plan.cut - kTreeHeaderSize);
}

// Applies a data block's cut from the plan's places, the entries moved as byte runs: the
// entries keep their encoding (an entry that shares subscripts with a base before the
// cut shares them with the right block's first entry too, which lies between the two),
// only the right block's first entry stores its whole key. `old` holds the block's bytes
// before the change.
void apply_data_cut(const BlockEdit& edit, const SplitPlan& plan, const uint8_t* old, uint8_t* left,
                    uint8_t* right) noexcept {
  const size_t from = edit.offset + (edit.replace ? edit.old_size : 0);  // the old entries after the new one
  const size_t end = kTreeHeaderSize + tree_used(old);
  size_t at_left = kTreeHeaderSize;
  size_t at_right = kTreeHeaderSize;
  const auto run = [old](uint8_t* page, size_t& at, size_t begin, size_t stop) {
    std::memcpy(page + at, old + begin, stop - begin);
    at += stop - begin;
  };
  // The right block's first old entry, whole; the run after it, up to `stop`.
  const auto first_old = [&](size_t stop) {
    TreeCursor c;
    tree_cursor_at(c, old, plan.right_from, plan.right_base ? old + plan.right_base : nullptr);
    at_right += write_old(right + at_right, c.entry, false, true, 0);
    run(right, at_right, plan.right_from + c.entry.size, stop);
  };
  if (plan.new_left) {
    run(left, at_left, kTreeHeaderSize, edit.offset);
    at_left += write_new(left + at_left, edit, false);
    run(left, at_left, from, plan.right_from);
    first_old(end);
  } else if (plan.right_from >= edit.offset) {
    // The new entry begins the right block.
    run(left, at_left, kTreeHeaderSize, edit.offset);
    at_right += write_new(right + at_right, edit, true);
    run(right, at_right, from, end);
  } else {
    run(left, at_left, kTreeHeaderSize, plan.right_from);
    first_old(edit.offset);
    at_right += write_new(right + at_right, edit, false);
    run(right, at_right, from, end);
  }
  tree_set_used(left, at_left - kTreeHeaderSize);
  tree_set_used(right, at_right - kTreeHeaderSize);
}

}  // namespace

size_t tree_new_entry_size(const BlockEdit& edit) {
  const NewEntry& e = edit.entry;
  return header_of(edit.pointer) + e.key_bytes - e.shared_bytes + e.value_size;
}

size_t tree_edit_used(const BlockEdit& edit) {
  return tree_used(edit.page) + tree_new_entry_size(edit) - (edit.replace ? edit.old_size : 0);
}

const uint8_t* tree_base_at(const uint8_t* page, size_t offset) {
  // Stepped over by the entries' headers alone: only the sizes and shared counts matter.
  bool pointer = false;
  const size_t end = tree_entries_end(page, pointer);
  const size_t header = header_of(pointer);
  const uint8_t* base = nullptr;
  size_t at = kTreeHeaderSize;
  while (at < end) {
    if (at + header > end) damaged(__LINE__);
    const size_t size = header + tree_field<uint16_t>(page, at + (pointer ? 8 : 0));
    const int shared = page[at + (pointer ? 10 : 4)];
    if (at + size > end) damaged(__LINE__);
    if (shared > 0 && !base) damaged(__LINE__);
    if (at == offset) return shared > 0 ? base : nullptr;
    if (at > offset) damaged(__LINE__);
    if (shared == 0) {
      // A base's subscripts are read through: they must lie inside its entry.
      base = page + at + header;
      tree_subscripts_within(base, page[at + (pointer ? 11 : 5)], page + at + size);
    }
    at += size;
  }
  if (offset != end) damaged(__LINE__);
  return base;
}

void tree_edit_place(BlockEdit& edit, const uint8_t* key, int count, size_t offset, const uint8_t* base) {
  NewEntry& e = edit.entry;
  edit.offset = offset;
  e.key = key;
  e.count = count;
  e.key_bytes = rt_gbl_key_length(count, key);
  const size_t end = entries_end(edit.page, edit.pointer);
  const size_t shared_at = edit.pointer ? 10 : 4;
  if (edit.replace) {
    e.shared = edit.page[offset + shared_at];
  } else {
    e.shared = base ? common_subscripts(key, count, base, base_count(base)) : 0;
    // The entry there keeps its encoding: its base must still give its shared subscripts.
    if (base && offset < end && edit.page[offset + shared_at] > e.shared) damaged(__LINE__);
  }
  e.shared_bytes = rt_gbl_key_length(e.shared, key);
}

void tree_plan_split(const BlockEdit& edit, SplitPlan& plan) {
  plan.cut = 0;
  if (plan_append_cut(edit, plan)) return;
  uint16_t size[kMaxItems];
  uint16_t whole[kMaxItems];
  // Where each old entry and its base key's subscripts lie, for the separator's key.
  uint16_t offset[kMaxItems];
  uint16_t base[kMaxItems];
  const size_t middle = kTreeHeaderSize + tree_used(edit.page) / 2;
  MiddleRule rule;
  EditCursor ec;
  edit_start(ec, edit, edit.page);
  size_t total = 0;
  int n = 0;
  int added = -1;  // the new entry's index
  while (edit_step(ec)) {
    if (n == kMaxItems) damaged(__LINE__);
    size[n] = uint16_t(item_size(ec));
    whole[n] = uint16_t(item_whole_size(ec));
    total += size[n];
    middle_observe(rule, ec, middle);
    if (ec.is_new) {
      added = n;
    } else {
      offset[n] = uint16_t(ec.c.entry.offset);
      base[n] = ec.c.entry.shared > 0 ? uint16_t(ec.c.entry.base - edit.page) : 0;
    }
    ++n;
  }
  // The middle cut when both halves fit there, else the nearest cut that fits. A key
  // appended after the block's last entry (keys arriving in ascending order) leaves the
  // block full: only its last entry goes along into the right block (data), or moves up
  // (pointer), so that ascending inserts do not leave a trail of half-full blocks. A key
  // that follows the last one set amid older entries past the middle cuts right after
  // it: the entries up to it are left behind by the keys still to come, the right block
  // keeps the older ones they go between, with the room they need.
  const bool append = !edit.replace && edit.offset == entries_end(edit.page, edit.pointer);
  int wanted = append ? n - 2 : middle_cut(rule, edit.pointer, n);
  if (!append && !edit.replace && added > 0 && edit.after_entry == offset[added - 1] && added + 1 > wanted)
    wanted = added + 1;
  const size_t rightmost = edit.pointer ? kRightmostChildSize : 0;
  int best = -1;
  size_t left = 0;
  for (int i = 0; i < n; left += size[i], ++i) {
    if (i == 0) continue;
    size_t right;
    if (edit.pointer) {
      if (i + 1 >= n) break;
      right = total - left - size[i] - size[i + 1] + whole[i + 1];
    } else {
      right = total - left - size[i] + whole[i];
    }
    if (left + rightmost > kTreeSpace) break;
    if (right + rightmost > kTreeSpace) continue;
    if (best < 0 || std::abs(i - wanted) < std::abs(best - wanted)) best = i;
  }
  if (best < 0) damaged(__LINE__);
  plan.at = best;
  plan.new_left = added < best;
  const int first_old = best == added ? best + 1 : best;
  plan.right_from = first_old < n ? offset[first_old] : entries_end(edit.page, edit.pointer);
  plan.right_base = first_old < n ? base[first_old] : 0;
  if (best == added) {
    const NewEntry& e = edit.entry;
    std::memcpy(plan.separator, e.key, e.key_bytes);
    plan.separator_count = e.count;
    plan.separator_bytes = e.key_bytes;
    return;
  }
  TreeCursor c;
  tree_cursor_at(c, edit.page, offset[best], base[best] ? edit.page + base[best] : nullptr);
  plan.separator_count = c.entry.count();
  plan.separator_bytes = tree_entry_key(c.entry, plan.separator);
}

void tree_edit_apply(const BlockEdit& edit) noexcept {
  uint8_t* page = edit.page;
  const size_t used = tree_used(page);
  const size_t end = kTreeHeaderSize + used;
  const size_t size = tree_new_entry_size(edit);
  const size_t from = edit.offset + (edit.replace ? edit.old_size : 0);
  std::memmove(page + edit.offset + size, page + from, end - from);
  write_new(page + edit.offset, edit, false);
  // The entry that was at offset (or the rightmost child) now follows: it gets the new
  // right child, which is its first field either way.
  if (edit.pointer) tree_set_field<uint64_t>(page, edit.offset + size, edit.right_child);
  tree_set_used(page, used + size - (edit.replace ? edit.old_size : 0));
}

void tree_split_apply(const BlockEdit& edit, const SplitPlan& plan, uint8_t* left, uint8_t* right) noexcept {
  if (plan.cut != 0) {
    apply_append_cut(edit, plan, left, right);
    return;
  }
  alignas(8) uint8_t scratch[kBlockSize];
  std::memcpy(scratch, edit.page, kBlockSize);
  if (!edit.pointer) {
    apply_data_cut(edit, plan, scratch, left, right);
    return;
  }
  // A pointer block: the entry at the cut moves up, its child ends the left block.
  const uint64_t rightmost =
      edit.offset == entries_end(scratch, true) ? edit.right_child : tree_rightmost_child(scratch);
  EditCursor ec;
  edit_start(ec, edit, scratch);
  size_t at_left = kTreeHeaderSize;
  size_t at_right = kTreeHeaderSize;
  while (edit_step(ec)) {
    const int i = ec.index;
    if (i < plan.at) {
      at_left += item_write(left + at_left, ec, false);
    } else if (i == plan.at) {
      tree_set_field<uint64_t>(left, at_left, item_child(ec));
      at_left += kRightmostChildSize;
    } else {
      at_right += item_write(right + at_right, ec, i == plan.at + 1);
    }
  }
  tree_set_field<uint64_t>(right, at_right, rightmost);
  at_right += kRightmostChildSize;
  tree_set_used(left, at_left - kTreeHeaderSize);
  tree_set_used(right, at_right - kTreeHeaderSize);
}

void tree_root_rewrite(uint8_t* root, std::string_view name, const SplitPlan& plan, uint64_t left,
                       uint64_t right) noexcept {
  tree_init(root, blk_pointer, name);
  const size_t n = write_entry(root + kTreeHeaderSize, true, 0, plan.separator_count, plan.separator,
                               plan.separator_bytes, 0, nullptr, 0, left);
  tree_set_field<uint64_t>(root, kTreeHeaderSize + n, right);
  tree_set_used(root, n + kRightmostChildSize);
}

}  // namespace kovra
