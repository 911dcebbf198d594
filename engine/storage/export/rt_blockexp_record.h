// The records of a block export file as they are read back: a block record (a data
// block's used count, its header name and its entries exactly as stored) checked whole
// before any of its nodes is stored, and the long value records that follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/rt_key.h"

namespace kovra {

// A block record after its uint16 n: the name length, 31 name bytes, then n bytes of
// entries.
inline constexpr size_t kBlockRecordNameBytes = 32;
// n of a block record: the used bytes of one data block.
inline constexpr size_t kBlockRecordMaxEntries = 8152;
// The first uint16 of a long value record; a block record never has bit 15 set.
inline constexpr uint16_t kLongValueRecordMark = 0xFFFF;
inline constexpr uint16_t kRecordKindBit = 0x8000;
// Lengths a long value record may carry: longer than an entry stores, no longer than a
// string.
inline constexpr size_t kLongValueMin = 2049;
inline constexpr size_t kLongValueMax = 32767;

// One node of a block record: its whole key (in the record's key bytes) and its stored
// value (a Value inside the record), or a long value still to come from the long value
// records that follow.
struct ExportNode {
  size_t key_offset = 0;
  size_t key_length = 0;
  int32_t count = 0;
  const uint8_t* value = nullptr;  // the stored Value; null for a long value
};

struct ExportRecord {
  std::string_view name;
  std::vector<uint8_t> keys;
  std::vector<ExportNode> nodes;
  int32_t long_values = 0;  // the long value records that must follow, in node order
};

// Checks the entries of a block record (`bytes`: the name length, the name and n bytes of
// entries) and fills `record` with its nodes, whose values point into `bytes`. False
// when any part of it is not what an export writes: n outside 1 to 8152, a name that is
// not a global's, an entry that does not lie inside the n bytes, a first entry that
// shares subscripts or one that shares more than its base has, a key over 63 subscripts
// or 1024 bytes, a stored subscript the key encoding would not give back the same, a tag
// that is not the key's hash, a value that is neither a string of at most 2048 bytes, a
// 32-bit or 64-bit integer, a finite double nor a long value reference. Decodes
// subscripts on the StringStack: the caller keeps a mark.
bool rt_blockexp_check_record(const uint8_t* bytes, size_t n, ExportRecord& record);

}  // namespace kovra
