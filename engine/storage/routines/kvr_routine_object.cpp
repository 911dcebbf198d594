/*
 * Finds lines in a stored routine object straight from its bytes. A line is identified by its
 * record's byte offset in the code section, so a label search's result can be passed directly to
 * the stepping and text functions.
 */
#include "engine/storage/routines/kvr_routine_object.h"

#include "engine/core/kvr_opcodes.h"
#include "engine/core/rt_compare.h"

namespace kovra {

namespace {

bool is_end_record(const uint8_t* code, const RoutineHeader& h, int64_t at) {
  // With fewer than three bytes left this counts as the end, so the opcode at + 2 is read only
  // inside the code.
  return at + int64_t(kLineRecordMin) > h.code_size || code[at + 2] == kvr_op_byte(Opcode::op_end_of_routine);
}

}  // namespace

int32_t kvr_routine_label_line(const uint8_t* object, const Value* label) {
  const RoutineHeader h = kvr_routine_header(object);
  const uint8_t* pool = kvr_routine_pool(object);
  int low = 0, high = kvr_routine_label_count(h);
  while (low < high) {
    const int middle = low + (high - low) / 2;
    const LabelEntry entry = kvr_routine_label(object, h, middle);
    const int order = rt_compare_names(label, rt_var_at(pool + entry.name));
    if (order == 0) return entry.line;
    if (order < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return -1;
}

int32_t kvr_routine_line_after(const uint8_t* object, int32_t line, int64_t lines) {
  const RoutineHeader h = kvr_routine_header(object);
  const uint8_t* code = kvr_routine_code(object, h);
  int64_t at = line;
  // A record's length counts itself: from 0, a length of 7 leads to 7. A count of zero or less
  // stays put.
  for (int64_t i = 0; i < lines && !is_end_record(code, h, at); ++i) at += kvr_load_u16(code + at);
  return is_end_record(code, h, at) ? -1 : int32_t(at);
}

const Value* kvr_routine_line_text(const uint8_t* object, int32_t line) {
  const RoutineHeader h = kvr_routine_header(object);
  const uint8_t* record = kvr_routine_code(object, h) + line;
  const uint16_t length = kvr_load_u16(record);
  // In a 12-byte record the opcode is byte 11 and the pool offset bytes 9 and 10.
  if (length < kLineRecordMin + kLineTextTrailer || record[length - 1] != kvr_op_byte(Opcode::op_line_text))
    return nullptr;
  return rt_var_at(kvr_routine_pool(object) + kvr_load_u16(record + length - kLineTextTrailer));
}

}  // namespace kovra
