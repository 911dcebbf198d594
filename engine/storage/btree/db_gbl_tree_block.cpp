/*
 * Decodes the entries of pointer and data blocks in place, checking their sizes against the
 * block's used bytes. Compressed keys make the walk stateful: the cursor carries the base key from
 * the latest entry with shared count 0, so a walk starts at the first entry and steps forward,
 * while a jump to an offset needs the base from the caller. Decoded entries point into the page,
 * so they hold only while its bytes stay put.
 */
#include "engine/storage/btree/db_gbl_tree_block.h"

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/files/db_struct.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_gbl_tree";

[[noreturn]] void damaged(int line) { rt_raise_kind(ek_database, kModule, line); }

// Reads the entry at c.entry.offset; the base moves to it when it stores its whole key.
void read_entry(TreeCursor& c) {
  TreeEntry& e = c.entry;
  const uint8_t* at = c.page + e.offset;
  const uint8_t* limit = c.page + c.end;
  const size_t header = c.pointer ? kPointerEntryHeader : kDataEntryHeader;
  // The header must fit before its fields are read.
  if (e.offset + header > c.end) damaged(__LINE__);
  if (c.pointer) {
    e.child = tree_field<uint64_t>(at, 0);
    e.key_bytes = tree_field<uint16_t>(at, 8);
    e.shared = at[10];
    e.stored = at[11];
  } else {
    e.tag = tree_field<uint16_t>(at, 2);
    e.shared = at[4];
    e.stored = at[5];
  }
  e.subscripts = at + header;
  const size_t key_bytes = tree_subscripts_within(e.subscripts, e.stored, limit);
  if (c.pointer) {
    if (key_bytes != e.key_bytes) damaged(__LINE__);
    e.size = header + key_bytes;
  } else {
    const size_t length = tree_field<uint16_t>(at, 0);
    if (length < key_bytes || e.offset + header + length > c.end) damaged(__LINE__);
    e.key_bytes = key_bytes;
    e.value = e.subscripts + key_bytes;
    // The value must fill the rest of L exactly: 5 bytes of subscripts and a 6-byte int32 need L =
    // 11, giving an entry of 17 bytes.
    if (key_bytes + tree_stored_value_size(e.value) != length) damaged(__LINE__);
    e.size = header + length;
  }
  if (e.offset + e.size > c.end || e.count() > kMaxSubscripts) damaged(__LINE__);
  if (e.shared == 0) {
    c.base = e.subscripts;
    e.base = nullptr;
  } else {
    // With no base yet, the shared count would refer to nothing.
    if (!c.base) damaged(__LINE__);
    e.base = c.base;
  }
}

// Sets the cursor's block; false when it has no entries.
bool cursor_open(TreeCursor& c, const uint8_t* page) {
  c.page = page;
  c.end = tree_entries_end(page, c.pointer);
  c.base = nullptr;
  c.entry = TreeEntry{};
  c.entry.offset = kTreeHeaderSize;
  return c.entry.offset < c.end;
}

}  // namespace

void tree_init(uint8_t* page, uint16_t type, std::string_view name) {
  // Used becomes 0, which tree_entries_end rejects for a pointer block until its 8-byte rightmost
  // child is counted.
  std::memset(page, 0, kTreeHeaderSize);
  db_block_set_type(page, type);
  const size_t n = name.size() < kTreeNameLimit ? name.size() : kTreeNameLimit;
  page[8] = uint8_t(n);
  std::memcpy(page + 9, name.data(), n);
}

[[noreturn]] void tree_block_damaged(int line) { damaged(line); }

size_t tree_value_store_size(const uint8_t* value) {
  const uint16_t header = tree_field<uint16_t>(value, 0);
  // Below 0x8000 the header is a string length: 2048 takes 2050 bytes, 2049 takes a 10-byte
  // reference.
  if (header < 0x8000) return header > kMaxInlineString ? kLongValueRefSize : size_t(header) + 2;
  return tree_stored_value_size(value);
}

size_t tree_entries_end(const uint8_t* page, bool& pointer) {
  const uint16_t type = db_block_type(page);
  if (type != blk_pointer && type != blk_data) damaged(__LINE__);
  pointer = type == blk_pointer;
  const size_t used = tree_used(page);
  if (used > kTreeSpace || (pointer && used < kRightmostChildSize)) damaged(__LINE__);
  // With 108 bytes used, entries end at 148 in a data block and at 140 in a pointer block.
  return kTreeHeaderSize + used - (pointer ? kRightmostChildSize : 0);
}

bool tree_cursor_first(TreeCursor& c, const uint8_t* page) {
  if (!cursor_open(c, page)) return false;
  read_entry(c);
  if (c.entry.shared != 0) damaged(__LINE__);
  return true;
}

void tree_cursor_at(TreeCursor& c, const uint8_t* page, size_t offset, const uint8_t* base) {
  if (!cursor_open(c, page) || offset < kTreeHeaderSize || offset >= c.end) damaged(__LINE__);
  // Set after cursor_open, which clears the base and resets the offset.
  c.base = base;
  c.entry.offset = offset;
  read_entry(c);
}

bool tree_cursor_next(TreeCursor& c) {
  const size_t next = c.entry.offset + c.entry.size;
  // At the end the cursor stays on the last entry.
  if (next >= c.end) return false;
  c.entry.offset = next;
  read_entry(c);
  return true;
}

int tree_compare_entry(const uint8_t* key, int count, const TreeEntry& e) {
  return rt_gbl_key_compare_split(key, count, e.base, e.shared, e.stored, e.subscripts);
}

size_t tree_entry_key(const TreeEntry& e, uint8_t* out) {
  size_t n = 0;
  if (e.shared > 0) {
    n = rt_gbl_key_length(e.shared, e.base);
    // Checked before either copy, so out is never overrun.
    if (n + e.key_bytes > kMaxKeyBytes) damaged(__LINE__);
    std::memcpy(out, e.base, n);
  }
  if (e.key_bytes > kMaxKeyBytes) damaged(__LINE__);
  std::memcpy(out + n, e.subscripts, e.key_bytes);
  return n + e.key_bytes;
}

}  // namespace kovra
