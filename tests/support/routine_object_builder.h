// Routine objects made from source lines with the real compiler and laid out as the
// routine compiler stores them: header, pool, labels sorted by name, line records, end
// record. The checksum is left 0.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/kvr_parser_line.h"
#include "engine/runtime/kvr_routine_object.h"
#include "engine/runtime/rt_error.h"

namespace kovra::test {

// Lines with syntax errors are stored as lines that raise them, as a routine compile does.
inline std::vector<uint8_t> build_routine_object(const std::vector<std::string>& lines) {
  const ParserContextPtr context = kvr_parser_new_context();
  kvr_parser_init_routine(*context);
  const StringStackMark mark;
  for (const std::string& line : lines) {
    try {
      if (kvr_parser_compile_routine_line(*context, rt_var_push_bytes(line.size(), line.data())) <= 0)
        ADD_FAILURE() << "fits no line form: " << line;
    } catch (const mexception& e) {
      if (e.kind != ek_syntax && e.kind != ek_syntax_index_limit) throw;
    }
  }
  OpLenta& code = context->routine;
  for (const uint8_t byte : kEndRecord) rt_op_lenta_put_byte(code, byte);
  LabelEntry* labels = g_label_table.data();
  std::sort(labels, labels + context->label_count, [&](const LabelEntry& a, const LabelEntry& b) {
    return rt_sym_tab_compare_labels(context->pool, a, b) < 0;
  });

  const RoutineHeader h{kRoutineMagic,
                        kRoutineVersion,
                        0,
                        0,
                        0,
                        static_cast<uint16_t>(context->pool.size),
                        static_cast<uint16_t>(context->label_count * kLabelEntrySize),
                        static_cast<uint16_t>(code.length)};
  std::vector<uint8_t> object(kRoutineHeaderSize);
  kvr_routine_put_header(object.data(), h);
  object.insert(object.end(), context->pool.data, context->pool.data + h.pool_size);
  const auto* label_bytes = reinterpret_cast<const uint8_t*>(labels);
  object.insert(object.end(), label_bytes, label_bytes + h.label_bytes);
  object.insert(object.end(), code.data, code.data + code.length);
  return object;
}

}  // namespace kovra::test
