// The performance object of an instance as the performance host reads it: a 64-byte
// object header, 14 counter definitions of 40 bytes and a 60-byte counter block, 688
// bytes in all, every field little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/shared/db_stat.h"

namespace kovra {

struct PcObjectHeader {
  uint32_t total_byte_length;
  uint32_t definition_length;
  uint32_t header_length;
  uint32_t object_name_title_index;
  uint32_t object_name_title;
  uint32_t object_help_title_index;
  uint32_t object_help_title;
  uint32_t detail_level;
  int32_t num_counters;
  int32_t default_counter;
  int32_t num_instances;  // -1: the object has no instances
  uint32_t code_page;
  int64_t perf_time;
  int64_t perf_freq;
};
static_assert(sizeof(PcObjectHeader) == 64);
static_assert(offsetof(PcObjectHeader, perf_time) == 48);

struct PcCounterDefinition {
  uint32_t byte_length;
  uint32_t counter_name_title_index;
  uint32_t counter_name_title;
  uint32_t counter_help_title_index;
  uint32_t counter_help_title;
  int32_t default_scale;
  uint32_t detail_level;
  uint32_t counter_type;  // 0: a 32-bit raw count
  uint32_t counter_size;
  uint32_t counter_offset;  // from the start of the counter block
};
static_assert(sizeof(PcCounterDefinition) == 40);

struct PcCounterBlock {
  uint32_t byte_length;
  int32_t values[stat_counter_count];
};
static_assert(sizeof(PcCounterBlock) == 60);

// The object as the library keeps it; bytes 684 to 687 of what Collect hands out are
// padding and not written.
struct PcObject {
  PcObjectHeader header;
  PcCounterDefinition counters[stat_counter_count];
  uint32_t counter_block_length;
};

inline constexpr uint32_t kPcObjectBytes = 688;
inline constexpr uint32_t kPcMoreData = 234;  // the host's buffer is too small

// Fills the header and the definitions for the host's two index bases.
void pc_object_fill(PcObject& object, uint32_t first_counter, uint32_t first_help);

// Writes the object with the counter values at `out` (at least total_byte_length bytes).
void pc_object_write(const PcObject& object, const int32_t (&values)[stat_counter_count], unsigned char* out);

}  // namespace kovra
