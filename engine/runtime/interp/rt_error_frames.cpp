/*
 * Records and raises the errors of ZTRAP and SET $ECODE, and renders a stack frame as an M place.
 * Both recorders begin the error, format $ZERROR with or without a place, and then see to $ECODE.
 * The raising forms record first and throw second, so the error state is complete by the time a
 * handler catches.
 */
#include "engine/runtime/interp/rt_error_frames.h"

#include <algorithm>

#include "engine/core/rt_error.h"
#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/runtime/interp/rt_frame.h"

namespace kovra {

namespace {

// The ZTRAP command's text in $ZERROR is cut to this many bytes.
constexpr std::size_t kZtrapTextLimit = 32;

// The M place of a frame: ":label+offset^routine:", the routine of the current routine
// slot standing in when the frame names none.
std::string frame_m_place(const StackFrame& frame) {
  // Label sub, offset 3 and routine ABC give ":sub+3^ABC:"; with offset 0 it is ":sub^ABC:".
  std::string place = ":";
  place += rt_counted_name(frame.label);
  if (frame.line_offset != 0) {
    place += '+';
    place += std::to_string(frame.line_offset);
  }
  std::string_view routine = rt_counted_name(frame.routine);
  if (routine.empty()) routine = rt_counted_name(kvr_runtime_current_slot().routine);
  if (!routine.empty()) {
    place += "^";
    place += routine;
  }
  place += ":";
  return place;
}

// The ZTRAP command looks at the current level only.
std::string current_m_place() {
  if (!rt_error_state().place_recording || rt_frame_level() == 0) return {};
  const StackFrame& frame = *rt_frame_current();
  // An XECUTE level yields no place here, whereas rt_error_frames_place walks down past such
  // levels.
  return frame.kind == fk_xecute ? std::string() : frame_m_place(frame);
}

}  // namespace

std::string rt_error_frames_place() {
  int level = rt_frame_level();
  while (level > 0 && rt_frame_at(level)->kind == fk_xecute) --level;
  if (level == 0) return {};
  return frame_m_place(*rt_frame_at(level));
}

void rt_error_ztrap(const Value* value) {
  ErrorState& s = rt_error_begin(ek_ztrap, 0, "", 0);
  s.value = rt_error_value_text(value);
  const std::string place = current_m_place();
  // A 40-byte value shows its first 32 bytes in $ZERROR, while s.value is not cut. The "%.*s"
  // precision must be an int.
  const int n = int(std::min<std::size_t>(s.value.size(), kZtrapTextLimit));
  if (!place.empty()) {
    rt_zerror_format("<Z%.*s> %s", n, s.value.data(), place.c_str());
  } else {
    rt_zerror_format("<Z%.*s>", n, s.value.data());
  }
  rt_error_record_item(rt_error_ecode_item_z(ek_ztrap), 6);
}

void rt_error_ecode(const Value* value) {
  ErrorState& s = rt_error_begin(ek_ecodetrap, 0, "kvr_runtime", 4200);
  const std::string place = rt_error_m_place();
  const std::string mnemonic = rt_error_mnemonic(ek_ecodetrap);
  if (!place.empty()) {
    rt_zerror_format("%s %s", mnemonic.c_str(), place.c_str());
  } else {
    rt_zerror_format("%s", mnemonic.c_str());
  }
  // With recording off, $ZERROR has been set by now, but $ECODE and the frames stay as they were.
  if (!s.ecode_recording) return;
  std::string text = rt_error_value_text(value);
  if (text.size() > kMaxStringLength) text.resize(kMaxStringLength);
  rt_error_set_frame_ecode(text.data(), text.size());
  s.ecode_item = text;
  // The move gives up the text, so it comes after the frame's copy and ecode_item are made.
  s.ecode = std::move(text);
}

void rt_raise_ztrap(const Value* value) {
  rt_error_ztrap(value);
  rt_error_throw(ek_ztrap, "", 0);
}

void rt_raise_ecode(const Value* value) {
  rt_error_ecode(value);
  rt_error_throw(ek_ecodetrap, "kvr_runtime", 4200);
}

void rt_error_clear() {
  rt_error_state().ecode.clear();
  rt_func_stack_free_info();
  rt_frame_current()->trap_flag = 0;
}

}  // namespace kovra
