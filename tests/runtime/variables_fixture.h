// The interpreter fixture with the views the variable tests take of a line: what it put
// on the screen, and the error it raised.
#pragma once

#include <string>

#include "engine/runtime/interp/rt_error_frames.h"
#include "tests/runtime/interpreter_fixture.h"

namespace kovra::test {

struct VariablesTest : InterpreterTest {
  // Level 0 is never left: its texts go before the instance does.
  void TearDown() override {
    rt_error_clear();
    while (rt_frame_level() > 0) rt_func_stack_pop();
    for (Value** text : {&rt_frame_at(0)->naked_copy, &rt_frame_at(0)->etrap}) {
      rt_var_heap_free(*text);
      *text = nullptr;
    }
    InterpreterTest::TearDown();
  }

  // The screen output of the line, which must run without an error.
  std::string screen(const std::string& line) {
    device.output.clear();
    const Outcome outcome = run(line);
    EXPECT_EQ(outcome.error, "") << line << ": " << ecode() << " " << rt_error_state().place;
    return device.output;
  }

  // "KIND ,item, module*line" of the error the line raises, or "no error".
  std::string failure(const std::string& line) {
    rt_error_clear();
    const Outcome outcome = run(line);
    return outcome.error.empty() ? "no error" : outcome.error + " " + rt_error_state().ecode_item + " " + place();
  }
  // The same with the module alone, for errors whose line is another module's choice.
  std::string failure_in(const std::string& line) {
    const std::string text = failure(line);
    return text.substr(0, text.rfind('*'));
  }

  static std::string place() { return rt_error_state().place; }
};

}  // namespace kovra::test
