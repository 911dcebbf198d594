/*
 * Answers a debugger's questions about this process: the value of an expression, a special
 * variable or a stack level. A special variable is evaluated as an expression by its name, while a
 * stack level is read from the frames and packed as a list of three parts. Results leave as
 * std::string copies, so they do not depend on the string stack marks set here.
 */
#include <string>

#include "engine/core/rt_error.h"
#include "engine/functions/rt_lists.h"
#include "engine/runtime/debug/rt_debug.h"
#include "engine/runtime/debug/rt_debug_wire.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/runtime/zdll/rt_zdll_callin.h"

namespace kovra {

namespace {

constexpr const char* kHaltText = "<HALT>";

// Command 1007's items: each read as the special variable gives it.
constexpr const char* kItems[] = {
    "$ECODE", "$ESTACK", "$ETRAP", "$IO",        "$JOB", "$KEY", "$PRINCIPAL", "$QUIT",
    "$REFERENCE", "$STACK", "$TEST", "$TLEVEL", "$X",   "$Y",   "$ZERROR",
};

const char* frame_kind(const StackFrame& frame) {
  switch (frame.kind) {
    case fk_do:
      return "DO";
    case fk_extrinsic:
      return "$$";
    case fk_xecute:
      return "XECUTE";
    default:
      return "";
  }
}

std::string value_bytes(const Value* value) {
  std::string out;
  rt_debug_put_text(out, rt_var_string_view(rt_var_string_of(value)));
  return out;
}

}  // namespace

std::optional<std::string> rt_debug_evaluate(std::string_view expression, std::string& error) {
  ErrorState errors;
  rt_error_state_save(errors);
  // An error inside raises the top of the frames' error information with it.
  const int info_top = rt_func_stack_info_top();
  // Declared outside the block so that the text outlives the two guards, which end before the
  // error state is put back.
  std::optional<std::string> value;
  {
    const NakedSave naked;
    const StringStackMark mark;
    value = rt_zdll_evaluate_text(rt_var_push_bytes(expression.size(), expression.data()));
    // Read before the restore below, which puts the earlier error state back in place of this one.
    if (!value) error = rt_var_string_view(rt_zerror_get());
    // A HALT or terminate request inside ends the evaluation alone, and records no error.
    if (!value && error.empty()) error = kHaltText;
  }
  rt_error_state_restore(errors);
  rt_func_stack_restore_top(info_top);
  return value;
}

std::string rt_debug_item(int32_t item) {
  // The item number is the position in kItems: 4 reads $JOB, and 15 is already out of range.
  if (item < 0 || item >= int32_t(std::size(kItems))) return {};
  std::string error;
  // A failed evaluation also gives the empty text; its error text is dropped.
  return rt_debug_evaluate(kItems[item], error).value_or("");
}

std::string rt_debug_stack(int32_t level) {
  const StringStackMark mark;
  const int current = rt_frame_level();
  // -1 asks for the number of the current level. Another level outside 0 to current gets the value
  // bytes of an empty string, and the check keeps such a level from reaching rt_frame_at.
  if (level == -1) return value_bytes(rt_var_push_int(current));
  if (level < -1 || level > current) return value_bytes(rt_var_push_bytes(0, nullptr));
  const StackFrame& frame = *rt_frame_at(level);
  const Value* parts[3];
  if (level == 0) {
    parts[0] = rt_func_stack_start_mode();
    parts[1] = rt_var_push_cstr("@");
  } else {
    parts[0] = rt_var_push_cstr(frame_kind(frame));
    if (frame.kind == fk_xecute) {
      parts[1] = rt_var_push_cstr("@");
    } else {
      char place[kPlaceTextSize];
      const std::size_t length = rt_func_stack_place(&frame, place);
      parts[1] = rt_var_push_bytes(length, place);
    }
  }
  parts[2] = rt_func_stack_mcode(&frame);
  return value_bytes(rt_lists_build(3, parts));
}

}  // namespace kovra
