/*
 * Decides whether the raw bytes of a block record form entries an export could have written, and
 * rebuilds the full key of each. Entries are walked by their own lengths, and every length is
 * tested against the bytes left before it is used. A key is joined from the subscripts shared with
 * a base entry and those stored in the entry, then compared with the entry's hash tag. The caller
 * may use `record` only when the result is true, as a refusal can leave it partly filled.
 */
#include "engine/storage/export/rt_blockexp_record.h"

#include <cmath>
#include <cstring>

#include "engine/core/rt_reftext.h"
#include "engine/core/rt_var.h"
#include "engine/storage/btree/db_gbl_tree_block.h"

namespace kovra {

namespace {

// True when the key encoding gives the stored subscript at p back byte for byte.
bool subscript_round_trips(const uint8_t* p) {
  // The length byte does not count itself, so the whole form takes p[0] + 1 bytes and has to fit
  // in `again`.
  if (p[0] >= kMaxEncodedSubscript) return false;
  const Value* v = rt_gbl_key_decode_subscript(p);
  if (rt_var_kind(v) == vk_double && !std::isfinite(rt_var_double(v))) return false;
  if (rt_var_is_string(v) && rt_var_string_length(v) > kMaxStringSubscript) return false;
  uint8_t again[kMaxEncodedSubscript];
  const size_t n = rt_gbl_key_encode_subscript(again, v);
  return n == size_t(p[0]) + 1 && std::memcmp(again, p, n) == 0;
}

// True when the `room` bytes at value hold exactly one value an export writes; a long
// value reference sets `long_value`.
bool value_fits(const uint8_t* value, size_t room, bool& long_value) {
  if (room < 2) return false;
  const uint16_t header = tree_field<uint16_t>(value, 0);
  // The first uint16 is the long value mark, a string's length or a number's kind. A string of 5
  // bytes needs exactly 7 bytes of room, and a 64-bit integer 2 + 8 = 10.
  long_value = header == kLongValueMark;
  if (long_value) return room == kLongValueRefSize;
  if (header <= kMaxInlineString) return room == size_t(header) + 2;
  switch (int16_t(header)) {
    case vk_int32:
      return room == 6;
    case vk_int64:
      return room == 10;
    case vk_double:
      return room == 10 && std::isfinite(tree_field<double>(value, 2));
    default:
      return false;
  }
}

bool is_global_name(std::string_view name) {
  return !name.empty() && name.size() <= kTreeNameLimit && rt_linear_is_m_name(name);
}

}  // namespace

bool rt_blockexp_check_record(const uint8_t* bytes, size_t n, ExportRecord& record) {
  record = ExportRecord{};
  if (n < 1 || n > kBlockRecordMaxEntries) return false;
  const size_t name_length = bytes[0];
  if (name_length > kTreeNameLimit) return false;
  record.name = {reinterpret_cast<const char*>(bytes + 1), name_length};
  if (!is_global_name(record.name)) return false;

  const uint8_t* const entries = bytes + kBlockRecordNameBytes;
  uint8_t base[kMaxKeyBytes];
  int base_count = 0;
  bool first = true;
  for (size_t at = 0; at < n;) {
    if (n - at < kDataEntryHeader) return false;
    const uint8_t* entry = entries + at;
    const size_t length = tree_field<uint16_t>(entry, 0);
    const uint16_t tag = tree_field<uint16_t>(entry, 2);
    const int shared = entry[4];
    const int stored = entry[5];
    // The header test above keeps this subtraction from wrapping below zero.
    if (length > n - at - kDataEntryHeader) return false;
    if ((first && shared != 0) || shared > base_count || shared + stored > kMaxSubscripts) return false;
    first = false;

    // The stored subscripts, each with its length byte, inside L.
    const uint8_t* const subscripts = entry + kDataEntryHeader;
    size_t key_bytes = 0;
    for (int k = 0; k < stored; ++k) {
      // With a length of 10 and 4 bytes used, a length byte of 5 just fits (6 of 6), but then no
      // room is left for the value and value_fits refuses the entry.
      if (key_bytes >= length || size_t(subscripts[key_bytes]) + 1 > length - key_bytes) return false;
      if (!subscript_round_trips(subscripts + key_bytes)) return false;
      key_bytes += size_t(subscripts[key_bytes]) + 1;
    }
    const size_t shared_bytes = rt_gbl_key_length(shared, base);
    if (shared_bytes + key_bytes > kMaxKeyBytes) return false;

    ExportNode node;
    node.key_offset = record.keys.size();
    node.key_length = shared_bytes + key_bytes;
    node.count = shared + stored;
    record.keys.insert(record.keys.end(), base, base + shared_bytes);
    record.keys.insert(record.keys.end(), subscripts, subscripts + key_bytes);
    // Taken after both inserts, since growing the vector can move its bytes; nodes keep offsets
    // for the same reason.
    const uint8_t* key = record.keys.data() + node.key_offset;
    if (tag != rt_name_hash(key, node.key_length)) return false;

    bool long_value = false;
    if (!value_fits(subscripts + key_bytes, length - key_bytes, long_value)) return false;
    node.value = long_value ? nullptr : subscripts + key_bytes;
    if (long_value) ++record.long_values;
    // Only an entry that shares nothing becomes the base. After ("a",1), the entries ("a",2) and
    // ("a",3) each share 1 subscript with ("a",1), not with the entry before them.
    if (shared == 0) {
      if (node.key_length != 0) std::memcpy(base, key, node.key_length);  // a global's own node has no key bytes
      base_count = node.count;
    }
    record.nodes.push_back(node);
    at += kDataEntryHeader + length;
  }
  return true;
}

}  // namespace kovra
