/*
 * Lays out one performance object and copies it into a host's buffer. pc_object_fill works out the
 * lengths, text indices and value offsets once; pc_object_write then walks by those stored
 * lengths, so it needs a filled object, and only the counter values change from one call to the
 * next.
 */
#include "tools/admin/pc_object.h"

#include <cstring>

namespace kovra {

namespace {
constexpr uint32_t kCounterSize = sizeof(int32_t);
}  // namespace

void pc_object_fill(PcObject& object, uint32_t first_counter, uint32_t first_help) {
  object = PcObject{};
  PcObjectHeader& h = object.header;
  h.header_length = sizeof(PcObjectHeader);
  h.definition_length = uint32_t(sizeof(PcObjectHeader) + stat_counter_count * sizeof(PcCounterDefinition));
  h.object_name_title_index = first_counter;
  h.object_help_title_index = first_help;
  h.num_counters = stat_counter_count;
  h.num_instances = -1;
  uint32_t offset = sizeof(uint32_t);  // the counter block's own length comes first
  for (int i = 0; i < stat_counter_count; ++i) {
    PcCounterDefinition& c = object.counters[i];
    c.byte_length = sizeof(PcCounterDefinition);
    // Names and helps interleave, hence the step of 2: with bases 1000 and 1001, counter 0 gets
    // 1002 and 1003, counter 13 gets 1028 and 1029.
    c.counter_name_title_index = first_counter + 2 * uint32_t(i + 1);
    c.counter_help_title_index = first_help + 2 * uint32_t(i + 1);
    c.counter_size = kCounterSize;
    c.counter_offset = offset;
    offset += c.counter_size;
  }
  object.counter_block_length = offset;
  // Rounded up to a multiple of 8: 64 + 14 * 40 + 60 = 684 becomes 688.
  h.total_byte_length = (h.definition_length + object.counter_block_length + 7) / 8 * 8;
}

void pc_object_write(const PcObject& object, const int32_t (&values)[stat_counter_count], unsigned char* out) {
  unsigned char* at = out;
  std::memcpy(at, &object.header, sizeof object.header);
  at += object.header.header_length;
  for (const PcCounterDefinition& c : object.counters) {
    std::memcpy(at, &c, sizeof c);
    at += c.byte_length;
  }
  std::memcpy(at, &object.counter_block_length, sizeof object.counter_block_length);
  for (int i = 0; i < stat_counter_count; ++i)
    std::memcpy(at + object.counters[i].counter_offset, &values[i], sizeof values[i]);
}

}  // namespace kovra
