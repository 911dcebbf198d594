// One line of a session compiled and run, and an error that reached the session shown
// on the current device.
#pragma once

#include <memory>
#include <string_view>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/runtime/interp/kvr_runtime.h"

namespace kovra {

// The longest line a session runs; a longer one is refused whole.
inline constexpr std::size_t kSessionLineLimit = 2047;

// Where an error left a line.
enum LineStage : int { ls_compile, ls_run };

class SessionLine {
 public:
  SessionLine();
  // Compiles and runs the text in mode 1 on the StringStack top of the call, which is
  // put back. An M error passes on with `stage` telling where it came from.
  void run(std::string_view text, LineStage& stage);

 private:
  ParserContextPtr parser_;
  std::unique_ptr<ExecContext> exec_;
  StackMarks marks_{};
};

// Records SYNTAX "LINE TOO LONG" for a line over kSessionLineLimit, as the compiler
// records a line it turns down, and throws it.
[[noreturn]] void kvr_session_raise_too_long(std::string_view text);

// A new line, $ZERROR and a new line on the current device; with `unless_trapped`
// nothing when an $ETRAP is in effect and one was stored during the line. True when
// it was shown.
bool kvr_session_show_error(bool unless_trapped);

}  // namespace kovra
