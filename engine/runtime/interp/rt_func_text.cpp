/*
 * Finds one source line for $TEXT and for a stack frame's place. Both entry points reduce their
 * input to a TextPlace of string views; text_line then settles the namespace and picks the reader,
 * the source global when it has data for the routine, else the compiled object. Once the global is
 * picked it decides alone: a line missing there is not looked up in the object. Results lie on the
 * StringStack, and a label or line that is not found gives the empty string.
 */
#include "engine/runtime/interp/rt_func_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/runtime/interp/kvr_routine_loader.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/runtime/interp/rt_routine_print.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/storage/routines/kvr_routine_object.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_text";
constexpr int kLineNegativeOffset = 101;
constexpr int kAnsiNegativeOffset = 5;
constexpr std::string_view kSystemNamespace = "%SYS";

// A place to read: label (none: count from the top), offset, namespace (empty: the
// current one) and routine.
struct TextPlace {
  std::optional<std::string_view> label;
  int64_t offset;
  std::string_view nspace;
  std::string_view routine;
};

const Value* empty() { return rt_var_push_bytes(0, nullptr); }
const Value* push(std::string_view text) { return rt_var_push_bytes(text.size(), text.data()); }
const Value* or_empty(const Value* line) { return line ? line : empty(); }

const Value* from_source(const RoutineSource& source, const TextPlace& place) {
  if (place.label) {
    const std::optional<int64_t> line = rt_routine_source_label(source, *place.label);
    return line ? or_empty(rt_routine_source_line(source, *line + place.offset)) : empty();
  }
  if (place.offset == 0) return source.routine;
  return or_empty(rt_routine_source_line(source, place.offset));
}

const Value* from_object(const TextPlace& place, std::string_view nspace) {
  const std::vector<uint8_t> object = kvr_runtime_routine_object(nspace, place.routine);
  if (object.empty()) return empty();
  int32_t line = 0;
  if (place.label) {
    line = kvr_routine_label_line(object.data(), push(*place.label));
    if (line < 0) return empty();
    line = kvr_routine_line_after(object.data(), line, place.offset);
  } else {
    if (place.offset == 0) return push(place.routine);
    line = kvr_routine_line_after(object.data(), 0, place.offset - 1);
  }
  if (line < 0) return empty();
  const Value* text = kvr_routine_line_text(object.data(), line);
  // Pushed as a copy because the text may lie inside `object`, which is destroyed on return.
  return text ? rt_var_push_copy(text) : empty();
}

const Value* text_line(const TextPlace& place) {
  if (place.offset < 0)
    rt_raise_mcode(kAnsiNegativeOffset, ek_function, kModule, kLineNegativeOffset, rt_var_push_int64(place.offset));
  if (place.routine.empty()) return empty();
  // A routine name starting with % overrides even a namespace the caller gave. front() relies on
  // the empty-name test above.
  const std::string_view nspace = place.routine.front() == '%' ? kSystemNamespace : place.nspace;
  // Reading the source is no global reference of the user's.
  const NakedSave quiet;
  const RoutineSource source{nspace.empty() ? nullptr : push(nspace), push(place.routine)};
  if (rt_routine_source_exists(source)) return from_source(source, place);
  return from_object(place, nspace);
}

// The view points into the string form of the Value, which may lie on the StringStack, so no mark
// may be released between this call and the last use of the view.
std::string_view text_of(const Value* v) { return rt_var_string_view(rt_var_string_of(v)); }

}  // namespace

const Value* rt_func_text_line(const CallRecord& entry) {
  // Without label and offset the place is the routine's entry, its first line, as DO
  // enters it; only +0 gives the name.
  TextPlace place{std::nullopt, 1, {}, {}};
  if (entry.label) place.label = text_of(entry.label);
  if (entry.label || entry.offset) place.offset = entry.offset ? rt_var_integer(rt_var_int64_of(entry.offset)) : 0;
  if (entry.routine) {
    place.routine = text_of(entry.routine);
    if (entry.environment) place.nspace = text_of(entry.environment);
  } else {
    const RoutineSlot& slot = kvr_runtime_current_slot();
    place.routine = rt_counted_name(slot.routine);
    place.nspace = entry.environment ? text_of(entry.environment) : rt_counted_name(slot.nspace);
  }
  return text_line(place);
}

const Value* rt_func_text_frame_line(const CountedName& label, int offset, const CountedName& routine,
                                     const CountedName& nspace) {
  // The offset is taken as given, so an empty label with offset 0 gives the routine's name, not
  // its first line.
  TextPlace place{std::nullopt, offset, rt_counted_name(nspace), rt_counted_name(routine)};
  if (label.length != 0) place.label = rt_counted_name(label);
  return text_line(place);
}

}  // namespace kovra
