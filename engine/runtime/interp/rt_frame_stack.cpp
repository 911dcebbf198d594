// $STACK: what the frames tell about the levels, with the error information kept for
// them while $ECODE is not empty.
#include <cstring>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/core/rt_reftext.h"
#include "engine/core/db_collation.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/runtime/interp/kvr_text_line_upcall.h"

namespace kovra {

namespace {

int32_t g_start_mode = sm_unknown;

// The longest item name compared; longer ones name no item.
constexpr std::size_t kItemNameLimit = 16;

const Value* push_text(std::string_view text) { return rt_var_push_bytes(text.size(), text.data()); }

// A null text means the frame kept nothing for this item, and `otherwise` is pushed in its place:
// MCODE and ECODE then give the empty string, PLACE gives @.
const Value* push_kept(const Value* text, std::string_view otherwise) {
  return text ? rt_var_push_copy(text) : push_text(otherwise);
}

const Value* push_zplace(const StackFrame* frame) {
  if (frame->kind == fk_xecute) return push_text("@");
  char place[kPlaceTextSize];
  return rt_var_push_bytes(rt_func_stack_place(frame, place), place);
}

std::string_view kind_text(int32_t kind) {
  switch (kind) {
    case fk_do:
      return "DO";
    case fk_extrinsic:
      return "$$";
    case fk_xecute:
      return "XECUTE";
    default:
      return {};
  }
}

}  // namespace

void rt_func_stack_set_start_mode(int32_t mode) { g_start_mode = mode; }

const Value* rt_func_stack_start_mode() {
  static constexpr const char* kTexts[] = {"XECUTE,UNKNOWN", "XECUTE,CONSOLE", "XECUTE,TELNET", "XECUTE,STD",
                                           "XECUTE,JOB",     "XECUTE,JOBTCP",  "QUIT,MONO",     "XECUTE,MONO"};
  // The mode indexes kTexts, so the table's order must follow StartMode. Values outside 1 to 7
  // take entry 0: mode 4 gives XECUTE,JOB, mode 9 gives XECUTE,UNKNOWN.
  const bool known = g_start_mode >= sm_console && g_start_mode <= sm_mono;
  return rt_var_push_cstr(kTexts[known ? g_start_mode : sm_unknown]);
}

// Appends the pieces in order and returns their length; no terminating zero is written, so the
// buffer must be read by that length. Label run, offset 3, routine ABC and a foreign namespace
// USER give run+3^|"USER"|ABC; with an empty routine the text ends at run+3.
std::size_t rt_func_stack_place(const StackFrame* frame, char* buffer) {
  std::size_t n = 0;
  const auto put = [&](std::string_view text) {
    std::memcpy(buffer + n, text.data(), text.size());
    n += text.size();
  };
  put(rt_counted_name(frame->label));
  if (frame->line_offset != 0) {
    put("+");
    put(std::to_string(frame->line_offset));
  }
  const std::string_view routine = rt_counted_name(frame->routine);
  if (routine.empty()) return n;
  put("^");
  const std::string_view nspace = rt_counted_name(frame->nspace);
  const ProcessContext& context = rt_name_utils_context();
  // The namespace is shown only when it differs from the process's current one, so the same frame
  // can give another text after the process changes namespace.
  if (!nspace.empty() && !rt_name_utils_equal(nspace, {context.namespace_name, context.namespace_length})) {
    put("|\"");
    put(nspace);
    put("\"|");
  }
  put(routine);
  return n;
}

std::string rt_func_stack_source_text(const StackFrame* frame) {
  if (frame->routine.length == 0) return {};  // direct mode: no routine line to show
  ErrorState saved;
  rt_error_state_save(saved);
  // Cleared before the read, so that a failure there is not recorded as an error of the program
  // being described; the restore below ends this.
  rt_error_state().ecode_recording = false;
  std::string text;
  {
    const StringStackMark mark;
    try {
      // The line is taken into a std::string because the mark drops what the read left on the
      // StringStack when this block ends.
      text = rt_error_value_text(kvr_text_line(frame->label, frame->line_offset, frame->routine, frame->nspace));
    } catch (const mexception&) {
      text.clear();
    }
  }
  rt_error_state_restore(saved);
  return text;
}

const Value* rt_func_stack_mcode(const StackFrame* frame) {
  return frame->kept_source ? rt_var_push_copy(frame->kept_source) : push_text(rt_func_stack_source_text(frame));
}

const Value* rt_func_stack_get(const Value* level_value, const Value* item) {
  int64_t level;
  {
    const StringStackMark mark;
    level = rt_var_integer(rt_var_int64_of(level_value));
  }
  if (level < -1) rt_raise_kind(ek_function, "rt_func_stack", 405);
  const int top = rt_func_stack_info_top();
  if (!item) {
    if (level == -1) return rt_var_push_int(top);
    // Tested before the frame is fetched: levels above top give the empty string, and the cast to
    // int below stays in range. A level above the current one can still pass while its frame may
    // hold error information.
    if (level > top) return push_text({});
    if (level == 0) return rt_func_stack_start_mode();
    const StackFrame* frame = rt_frame_at(int(level));
    // The kind noted with the error information wins, because the frame may have been left or
    // entered anew since then.
    return push_text(kind_text(frame->info_kind != 0 ? frame->info_kind : frame->kind));
  }
  if (level < 0 || level > top) return push_text({});
  const StackFrame* frame = rt_frame_at(int(level));
  const bool has_info = frame->info_kind != 0;

  // The item in upper case; a name longer than any item stays unmatched.
  char name[kItemNameLimit];
  std::size_t length = 0;
  {
    const StringStackMark mark;
    const Value* text = rt_var_string_of(item);
    if (rt_var_is_string(text) && rt_var_string_length(text) <= sizeof name) {
      length = rt_var_string_length(text);
      collation_upper(rt_var_string_bytes(text), length, name);
    }
  }
  const std::string_view wanted(name, length);
  // MCODE prefers the text kept with the error information, while ZMCODE reads the line as it
  // stands now; PLACE and ZPLACE differ in the same way.
  if (wanted == "MCODE") return has_info ? push_kept(frame->mcode, {}) : rt_func_stack_mcode(frame);
  if (wanted == "ZMCODE") return rt_func_stack_mcode(frame);
  if (wanted == "PLACE") return has_info ? push_kept(frame->place, "@") : push_zplace(frame);
  if (wanted == "ZPLACE") return push_zplace(frame);
  if (wanted == "ECODE") return has_info ? push_kept(frame->ecode_item, {}) : push_text({});
  return push_text({});
}

}  // namespace kovra
