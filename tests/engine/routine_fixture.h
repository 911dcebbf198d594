// Whole engine processes with stored routines: source written to ^ROUTINE and compiled
// with $VIEW("ROU","c",name).
#pragma once

#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace kovra::test {

using Lines = std::vector<std::string>;

// An M string literal of the text.
inline std::string literal(const std::string& text) {
  std::string quoted = "\"";
  for (const char ch : text) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return quoted + "\"";
}

struct RoutineEngineTest : EngineTest {
  // ^ROUTINE(name) holds exactly the lines.
  static void source(const std::string& name, const Lines& lines) {
    std::string line = "K ^ROUTINE(" + literal(name) + ")";
    for (std::size_t n = 0; n < lines.size(); ++n)
      line += " S ^ROUTINE(" + literal(name) + "," + std::to_string(n + 1) + ")=" + literal(lines[n]);
    EXPECT_EQ(x_output(line), "");
  }
  // What compiling shows: the listing, then the result.
  static std::string compile(const std::string& name) {
    return x_output("W $V(\"ROU\",\"c\"," + literal(name) + ")");
  }

  // An engine reading lines from its input, as a session does.
  struct Session {
    EngineProcess engine{{}};
    // Runs the line and waits for the output it must end with.
    bool run(const std::string& line, const std::string& shown) {
      engine.out.clear();
      engine.write(line + "\n");
      return engine.read_until(shown);
    }
  };
};

}  // namespace kovra::test
