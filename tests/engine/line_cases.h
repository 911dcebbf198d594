// Tables of one-line programs for the real program on a test instance: each line and
// what it writes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace kovra::test {

struct LineCase {
  std::string line;
  std::string out;
};

inline void expect_outputs(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) EXPECT_EQ(EngineTest::x_output(c.line), c.out) << c.line;
}

// The line run behind a $ETRAP that runs `trap` (M code as written) and then clears
// $ECODE, so that the run goes on after the error.
inline std::string behind_trap(const std::string& trap, const std::string& line) {
  std::string quoted;
  for (const char c : trap + " S $EC=\"\"") quoted += c == '"' ? "\"\"" : std::string(1, c);
  return "S $ET=\"" + quoted + "\" " + line;
}

// What a trapped error leaves, written by the trap: the place in $ZECODE up to ">"
// (then `then`), $ECODE (`then` first), or $ECODE on the principal device and then `then`.
inline std::string trapped(const std::string& line, const std::string& then = "") {
  return behind_trap("W $P($ZE,\">\",1),\">\"" + then, line);
}
inline std::string ecode_after(const std::string& line, const std::string& then = "") {
  return behind_trap((then.empty() ? "" : then + " ") + "U 0 W $EC", line);
}
inline std::string ecode_then(const std::string& line, const std::string& then = "") {
  return behind_trap("U 0 W $EC" + (then.empty() ? "" : " " + then), line);
}

// Quoted for an M string literal.
inline std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) out += c == '"' ? "\"\"" : std::string(1, c);
  return out + "\"";
}

}  // namespace kovra::test
