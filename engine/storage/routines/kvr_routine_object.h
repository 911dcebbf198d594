// A compiled routine as stored at ^rOBJ(name) and loaded into a routine slot: a 26-byte
// header, the NamePool of its compile, its LabelEntry table sorted by name, then the code:
// its line records in source order and the end record. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/rt_var.h"

namespace kovra {

// The unit of the compiler's label table and of a stored routine's label section.
struct LabelEntry {
  uint16_t name;     // pool offset of the name
  uint16_t line;     // offset of the label's line record in the routine code
  uint16_t formals;  // formal parameters, or kNoFormals
};
static_assert(sizeof(LabelEntry) == 6);

inline constexpr uint16_t kNoFormals = 0xFFFF;  // no formal list; "L()" has 0

inline constexpr uint32_t kRoutineMagic = 0x00E00DBC;
// 2: the local-variable reads and SETs carry a site slot (kvr_opcodes.h).
// 3: an arithmetic operator may carry its int32 right side (op_add_int and the others).
// 4: fused instructions: $ORDER of a reference whose last subscript is a local, SET of a
//    local to itself plus a constant, comparisons with the empty string.
// 5: the value of a SET of one local may read locals and constants in place.
inline constexpr uint32_t kRoutineVersion = 5;
inline constexpr std::size_t kRoutineHeaderSize = 26;
inline constexpr std::size_t kLabelEntrySize = sizeof(LabelEntry);

// Byte offsets of the header fields.
enum RoutineHeaderField : std::size_t {
  rh_magic = 0,
  rh_version = 4,
  rh_compile_day = 8,      // $HOROLOG day of the compile
  rh_compile_seconds = 12,
  rh_checksum = 16,        // CRC-32 of the bytes from kRoutineHeaderSize to the end
  rh_pool_size = 20,
  rh_label_bytes = 22,     // kLabelEntrySize per label
  rh_code_size = 24,
};

struct RoutineHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t compile_day;
  uint32_t compile_seconds;
  uint32_t checksum;
  uint16_t pool_size;
  uint16_t label_bytes;
  uint16_t code_size;
};

// A line record: a u16 length that counts itself, the line's code ending with
// op_end_of_line, and, for a line with a ";;" comment, the u16 pool offset of the line's
// text followed by op_line_text. The code ends with the end record.
inline constexpr std::size_t kLineRecordMin = 3;
inline constexpr std::size_t kLineTextTrailer = 3;
inline constexpr uint8_t kEndRecord[3] = {3, 0, 206};

inline uint16_t kvr_load_u16(const uint8_t* at) {
  uint16_t x;
  std::memcpy(&x, at, sizeof x);
  return x;
}
inline uint32_t kvr_load_u32(const uint8_t* at) {
  uint32_t x;
  std::memcpy(&x, at, sizeof x);
  return x;
}
inline void kvr_store_u16(uint8_t* at, uint16_t x) { std::memcpy(at, &x, sizeof x); }
inline void kvr_store_u32(uint8_t* at, uint32_t x) { std::memcpy(at, &x, sizeof x); }

// The header of an object of at least kRoutineHeaderSize bytes.
inline RoutineHeader kvr_routine_header(const uint8_t* object) {
  return {kvr_load_u32(object + rh_magic),         kvr_load_u32(object + rh_version),
          kvr_load_u32(object + rh_compile_day),   kvr_load_u32(object + rh_compile_seconds),
          kvr_load_u32(object + rh_checksum),      kvr_load_u16(object + rh_pool_size),
          kvr_load_u16(object + rh_label_bytes),   kvr_load_u16(object + rh_code_size)};
}

inline void kvr_routine_put_header(uint8_t* object, const RoutineHeader& h) {
  kvr_store_u32(object + rh_magic, h.magic);
  kvr_store_u32(object + rh_version, h.version);
  kvr_store_u32(object + rh_compile_day, h.compile_day);
  kvr_store_u32(object + rh_compile_seconds, h.compile_seconds);
  kvr_store_u32(object + rh_checksum, h.checksum);
  kvr_store_u16(object + rh_pool_size, h.pool_size);
  kvr_store_u16(object + rh_label_bytes, h.label_bytes);
  kvr_store_u16(object + rh_code_size, h.code_size);
}

// How a stored object's header stands to this build's format. An older one can be
// compiled again from its source; a newer one is left alone.
enum RoutineFormat {
  rf_current,
  rf_older,   // the magic, and a version this build has replaced
  rf_newer,   // the magic, and a version this build does not know
  rf_foreign, // too short for a header, or not the magic
};

inline RoutineFormat kvr_routine_format(const uint8_t* object, std::size_t length) {
  if (length < kRoutineHeaderSize || kvr_load_u32(object + rh_magic) != kRoutineMagic) return rf_foreign;
  const uint32_t version = kvr_load_u32(object + rh_version);
  if (version == kRoutineVersion) return rf_current;
  if (version > kRoutineVersion) return rf_newer;
  return version >= 1 ? rf_older : rf_foreign;
}

// The sections of an object whose header sizes agree with its length.
inline const uint8_t* kvr_routine_pool(const uint8_t* object) { return object + kRoutineHeaderSize; }
inline const uint8_t* kvr_routine_labels(const uint8_t* object, const RoutineHeader& h) {
  return kvr_routine_pool(object) + h.pool_size;
}
inline const uint8_t* kvr_routine_code(const uint8_t* object, const RoutineHeader& h) {
  return kvr_routine_labels(object, h) + h.label_bytes;
}
inline int kvr_routine_label_count(const RoutineHeader& h) {
  return static_cast<int>(h.label_bytes / kLabelEntrySize);
}
inline LabelEntry kvr_routine_label(const uint8_t* object, const RoutineHeader& h, int i) {
  LabelEntry entry;
  std::memcpy(&entry, kvr_routine_labels(object, h) + i * kLabelEntrySize, kLabelEntrySize);
  return entry;
}

// ---- finding lines ------------------------------------------------------------------
// For an object judged sound: the code offsets of line records, and their kept texts.

// The line of the label named `label` (a string Value), by binary search in the sorted
// label table; -1 when the routine has no such label.
int32_t kvr_routine_label_line(const uint8_t* object, const Value* label);
// The line `lines` records after the one at `line`; -1 when that reaches the end record.
int32_t kvr_routine_line_after(const uint8_t* object, int32_t line, int64_t lines);
// The kept source text of the line at `line` (a string Value in the pool), null when the
// compile kept none.
const Value* kvr_routine_line_text(const uint8_t* object, int32_t line);

}  // namespace kovra
