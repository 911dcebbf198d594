// Routine objects made from source lines by the routine compiler, as a routine slot
// loads them. Lines with syntax errors are stored as lines that raise them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/compiler/rt_compile_object.h"
#include "engine/runtime/interp/rt_compile_routine.h"
#include "engine/storage/routines/kvr_routine_object.h"

namespace kovra::test {

inline std::vector<uint8_t> build_routine_object(const std::vector<std::string>& lines,
                                                 const std::string& routine = "TEST") {
  std::vector<uint8_t> object;
  EXPECT_EQ(rt_compile_object(routine, lines, object, rt_compile_print_error), 0) << "routine " << routine << " was not built";
  if (object.empty()) return object;
  // A line that fits no line form is left out of a routine: every test line must be in.
  const RoutineHeader h = kvr_routine_header(object.data());
  const uint8_t* code = kvr_routine_code(object.data(), h);
  std::size_t records = 0;
  for (std::size_t at = 0; at + kLineRecordMin < h.code_size; at += kvr_load_u16(code + at)) ++records;
  EXPECT_EQ(records, lines.size()) << "a line fits no line form";
  return object;
}

}  // namespace kovra::test
