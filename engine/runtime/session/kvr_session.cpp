#include "engine/runtime/session/kvr_session.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "engine/devices/rt_dev.h"
#include "engine/runtime/session/kvr_session_line.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/interp/kvr_debug_upcalls.h"
#include "engine/storage/base/db_util_ini.h"
#include "engine/storage/shared/db_name_context.h"
#include "platform/folders.h"
#include "platform/std_handles.h"

namespace kovra {

namespace {

// The login line is read into a buffer of 1024 bytes.
constexpr std::size_t kLoginLimit = 1023;

std::string_view trim_spaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Runs the login line stored under `key` in section Login of kovra.ini (at most 1023
// characters, spaces trimmed). False when the session must end: an error reached the
// session (no $ETRAP handled it, an interrupt), which is shown.
bool kovra_login_script(SessionLine& session_line, const char* key) {
  std::string text;
  if (!util_ini_value(platform_install_folder() + "kovra.ini", "Login", key, text)) return true;
  if (text.size() > kLoginLimit) text.resize(kLoginLimit);
  const std::string_view line = trim_spaces(text);
  if (line.empty()) return true;
  LineStage stage = ls_compile;
  try {
    session_line.run(line, stage);
  } catch (const mexception&) {
    kvr_session_show_error(stage == ls_run);
    return false;
  }
  return true;
}

class Session {
 public:
  explicit Session(const SessionSetup& setup) : setup_(setup) {}

  bool run() {
    if (!setup_.x_texts.empty()) {
      for (const std::string& x : setup_.x_texts) run_x_text(x);
      if (setup_.halt_after_x) return !failed_;
    }
    if (setup_.login_key != nullptr && !kovra_login_script(line_, setup_.login_key)) return !failed_;
    loop();
    return !failed_;
  }

 private:
  // An error that no $ETRAP handled ended a -x line (or `always`: the -x run could not
  // start): shown on the current device and, when standard error is another file, told
  // there too, so that whoever ran the program sees why it failed; the run fails.
  void x_error(bool always) {
    if (!kvr_session_show_error(!always)) return;
    failed_ = true;
    if (!platform_std_error_apart()) return;
    const std::string text = rt_error_state().zerror + "\n";
    platform_std_error_write(text.data(), text.size());
  }

  // One -x line, refused whole when it is over the limit, else run with its spaces
  // trimmed: an error is shown, HALT ends the line only.
  void run_x_line(std::string_view text) {
    LineStage stage = ls_compile;
    try {
      if (text.size() > kSessionLineLimit) {
        failed_ = true;
        kvr_session_raise_too_long(text);
      }
      const std::string_view line = trim_spaces(text);
      if (!line.empty()) line_.run(line, stage);
    } catch (const mexception&) {
      x_error(false);
    } catch (const Termination&) {
      if (rt_proc_terminating()) throw;
    }
  }

  // Each line of a -x text or script in turn (its LF or CR LF not counted).
  void run_x_text_lines(std::string_view x) {
    for (;;) {
      const std::size_t end = x.find('\n');
      std::string_view line = x.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      run_x_line(line);
      if (end == std::string_view::npos) return;
      x.remove_prefix(end + 1);
    }
  }

  // A -x text, or with "@" each line of the file (its LF or CR LF not counted).
  void run_x_text(std::string_view x) {
    if (x.empty() || x.front() != '@') {
      run_x_text_lines(x);
      return;
    }
    std::FILE* file = std::fopen(std::string(x.substr(1)).c_str(), "r");
    if (file == nullptr) {
      // A script that cannot be read is a refused run, not an empty one.
      try {
        rt_raise_kind_text(ek_notopen, 1, "kvr_session", "SCRIPT", std::string(x.substr(1)));
      } catch (const mexception&) {
        x_error(true);
      }
      return;
    }
    std::string lines;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) lines.push_back(char(c));
    std::fclose(file);
    run_x_text_lines(lines);
  }

  static bool empty_value(const Value* v) { return rt_var_is_string(v) && rt_var_string_length(v) == 0; }

  void prompt() {
    const StackMark top = rt_var_stack_mark();
    rt_dev_write_string(rt_name_utils_push_namespace());
    rt_dev_write_string(rt_var_push_cstr(">"));
    rt_var_stack_restore(top);
  }

  void loop() {
    for (;;) {
      const StackMark top = rt_var_stack_mark();
      if (!setup_.quiet) prompt();
      kvr_debug_attach();
      kvr_debug_place(0);
      // A device that cannot read (the |NULL| stand-in) never brings the end of input:
      // the session ends here.
      if (!rt_dev_can_read(rt_dev_current())) return;
      if (!pass()) {
        rt_var_stack_restore(top);
        return;
      }
      rt_var_stack_restore(top);
    }
  }

  // A READ ends at the longest string a device gives; a longer line goes on in the
  // next READ. The rest of an over-long line is read and dropped up to its terminator
  // or the end of input, so that no part of it runs. A failed read is shown and ends it.
  static void drop_rest_of_line() {
    while (empty_value(rt_dev_get_key())) {
      const StackMark top = rt_var_stack_mark();
      try {
        const bool ended = empty_value(rt_dev_read_string(nullptr, nullptr));
        rt_var_stack_restore(top);
        if (ended) return;
      } catch (const mexception&) {
        rt_var_stack_restore(top);
        kvr_session_show_error(false);
        return;
      }
    }
  }

  // One pass of the loop; false at the end of input.
  bool pass() {
    const Value* read = nullptr;
    try {
      read = rt_dev_read_string(nullptr, nullptr);
    } catch (const mexception&) {
      kvr_session_show_error(false);
      return true;
    }
    // Also on a terminal, which the standard-handle device stands in for: an input
    // that has ended would give the empty line again and again.
    if (empty_value(read) && empty_value(rt_dev_get_key())) {
      if (!setup_.quiet) rt_dev_write_newline();
      return false;
    }
    const std::string_view text = rt_var_is_string(read) ? rt_var_string_view(read) : std::string_view{};
    const bool too_long = text.size() > kSessionLineLimit;
    if (too_long) drop_rest_of_line();
    if (!setup_.quiet) rt_dev_write_newline();
    LineStage stage = ls_compile;
    try {
      if (too_long) {
        failed_ = true;
        kvr_session_raise_too_long(text);
      }
      line_.run(text, stage);
    } catch (const mexception&) {
      if (stage == ls_compile) {
        kvr_session_show_error(false);
        return true;
      }
      kvr_session_show_error(true);
    }
    if (!setup_.quiet) rt_dev_write_newline();
    return true;
  }

  const SessionSetup& setup_;
  SessionLine line_;
  bool failed_ = false;  // a line refused for its length, or a -x line ended in an error
};

}  // namespace

bool kvr_session_run(const SessionSetup& setup) { return Session(setup).run(); }

}  // namespace kovra
