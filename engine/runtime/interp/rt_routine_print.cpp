#include "engine/runtime/interp/rt_routine_print.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/compiler/kvr_parser_lex.h"
#include "engine/devices/rt_dev.h"
#include "engine/runtime/vars/kvr_global_ref.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/runtime/vars/rt_naked.h"

namespace kovra {

namespace {

// One place: its label and offset, each optional.
struct Place {
  std::optional<std::string> label;
  std::optional<int64_t> offset;
};

Place place_of(const CallRecord* record) {
  Place place;
  if (record == nullptr) return place;
  if (record->label) place.label.emplace(rt_var_string_view(rt_var_string_of(record->label)));
  if (record->offset) place.offset = rt_var_integer(rt_var_int64_of(record->offset));
  return place;
}

// The routine listed: the from-place's, else the current slot's; pushed.
std::optional<RoutineSource> source_of(const CallRecord* from) {
  if (from != nullptr && from->routine != nullptr)
    return RoutineSource{from->environment ? rt_var_string_of(from->environment) : nullptr,
                         rt_var_string_of(from->routine)};
  const RoutineSlot& slot = kvr_runtime_current_slot();
  if (slot.routine.length == 0) return std::nullopt;
  const std::string_view nspace = rt_counted_name(slot.nspace);
  const std::string_view routine = rt_counted_name(slot.routine);
  return RoutineSource{nspace.empty() ? nullptr : rt_var_push_bytes(nspace.size(), nspace.data()),
                       rt_var_push_bytes(routine.size(), routine.data())};
}

std::string_view leading_label(const Value* line) {
  const Value* text = rt_var_string_of(line);
  return {rt_var_string_bytes(text), kvr_parser_label_length(rt_var_string_bytes(text), rt_var_string_length(text))};
}

// The lines to list; `to` 0 or less is the end of the routine. Nothing to list: nullopt.
struct Range {
  int64_t from;
  int64_t to;
};

// At least one place has a label: its line found by scanning the routine. A from-place
// without a label counts its offset from the top (line 1 without one), as with offsets
// alone.
std::optional<Range> labelled_range(const RoutineSource& source, const Place& from, const Place& to) {
  std::optional<int64_t> from_line;
  if (!from.label) {
    if (from.offset.value_or(1) <= 0) return std::nullopt;
    from_line = from.offset.value_or(1);
  } else if (const std::optional<int64_t> line = rt_routine_source_label(source, *from.label)) {
    from_line = *line + from.offset.value_or(0);
  } else {
    return std::nullopt;
  }
  if (!to.label) return Range{*from_line, to.offset.value_or(*from_line)};
  const std::optional<int64_t> to_line = rt_routine_source_label(source, *to.label);
  if (!to_line) return std::nullopt;
  return Range{*from_line < 1 ? 1 : *from_line, *to_line + to.offset.value_or(0)};
}

std::optional<Range> offset_range(const Place& from, const Place& to) {
  const int64_t first = from.offset.value_or(1);
  if (first <= 0) return std::nullopt;
  const int64_t last = to.offset.value_or(first);
  if (last <= 0) return std::nullopt;
  return Range{first, last};
}

std::optional<Range> range_of(const RoutineSource& source, const Place& from, const Place& to) {
  if (!from.label && !from.offset && !to.label && !to.offset) return Range{1, 0};
  if (from.label || to.label) return labelled_range(source, from, to);
  return offset_range(from, to);
}

}  // namespace

const Value* rt_routine_source_line(const RoutineSource& source, int64_t n) {
  RefRecord& ref = kvr_global_ref(source.nspace, "ROUTINE", {source.routine, rt_var_push_int64(n)});
  return kvr_runtime_util_get_defined(rt_var_at(&ref), true);
}

std::optional<int64_t> rt_routine_source_label(const RoutineSource& source, std::string_view label) {
  for (int64_t n = 1;; ++n) {
    const StringStackMark mark;
    const Value* line = rt_routine_source_line(source, n);
    if (line == nullptr) return std::nullopt;
    if (leading_label(line) == label) return n;
  }
}

bool rt_routine_source_exists(const RoutineSource& source) {
  const StringStackMark mark;
  RefRecord& ref = kvr_global_ref(source.nspace, "ROUTINE", {source.routine});
  return rt_var_integer(kvr_runtime_util_data(rt_var_at(&ref))) != 0;
}

void rt_routine_print(const CallRecord* from, const CallRecord* to) {
  const StringStackMark mark;
  const std::optional<RoutineSource> source = source_of(from);
  if (!source) return;
  const Place first = place_of(from);
  const Place last = place_of(to);
  // Reading the source is no global reference of the user's.
  const NakedSave quiet;
  const std::optional<Range> range = range_of(*source, first, last);
  // Lines start at 1: a node below it is no source line, whatever it holds.
  if (!range || range->from < 1 || (range->to > 0 && range->to < range->from)) return;
  for (int64_t n = range->from; range->to <= 0 || n <= range->to; ++n) {
    const StringStackMark line_mark;
    const Value* line = rt_routine_source_line(*source, n);
    if (line == nullptr) return;
    rt_dev_write_string(line);
    rt_dev_write_newline();
  }
}

}  // namespace kovra
