// The command lines of the real programs on a running test instance: each failure is
// told on standard error with a non-zero exit code, and a run that works says nothing
// there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/support/probe_runner.h"

namespace kovra::test {
namespace {

struct CommandLine {
  const char* program;  // KOVRA_ENGINE_PATH or KOVRA_SVC_PATH
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> on_stderr;  // each a part of standard error; none: it stays empty
  const char* on_stdout;               // a part of standard output (an error shown on the
                                       // principal device too); "" for empty output
};

std::string usage_line() { return "Usage: kovra [switches]"; }

TEST_F(EngineTest, CommandLinesTellFailuresOnStandardErrorWithTheirExitCodes) {
  const char* kovra = KOVRA_ENGINE_PATH;
  const char* kvrsvc = KOVRA_SVC_PATH;
  const std::string missing = test_installation().home + "missing.m";
  const CommandLine cases[] = {
      {kovra, {"-x", "W 7"}, 0, {}, "7"},
      {kovra, {"-H", "-X", "W 8"}, 0, {}, "8"},
      {kovra, {"-x", "S $ET=\"S $EC=\"\"\"\"\" W 1/0"}, 0, {}, ""},  // trapped: nothing to tell
      {kovra, {"-x", "W 1 H  W 2"}, 0, {}, "1"},
      {kovra, {"-x", "W 7", "-ignore", "--help"}, 0, {}, "7"},
      {kovra, {"--help"}, 2, {"Unknown switch --help.", usage_line(), "-nspace NAME"}, ""},
      {kovra, {"-bogus", "-x", "S ^RAN=1"}, 2, {"Unknown switch -bogus.", usage_line()}, ""},
      {kovra, {"-x"}, 2, {"Switch parameter for -x not found.", usage_line()}, ""},
      {kovra, {"-nspace", "NOPE", "-x", "S ^RAN=1"}, 2, {"Namespace NOPE does not exist."}, ""},
      {kovra, {"-x", "W 1/0"}, 2, {"<DIVIDE>"}, "<DIVIDE>"},
      {kovra, {"-x", "W 1+"}, 2, {"<SYNTAX>"}, "<SYNTAX>"},
      {kovra, {"-x", "D ^NOSUCH"}, 2, {"<NOROUTINE>"}, "<NOROUTINE>"},
      {kovra, {"-x", "B 1"}, 2, {"<UNIMPLEMENTED> *BREAK"}, "<UNIMPLEMENTED>"},
      {kovra, {"-x", "@" + missing}, 2, {"<NOTOPEN>", "missing.m"}, "<NOTOPEN>"},
      {kvrsvc, {"/bogus"}, 2, {"Unknown switch /bogus", "Kovra service options are:", "/silent"}, ""},
      {kvrsvc, {"--help"}, 2, {"Unknown switch --help", "Kovra service options are:"}, ""},
  };
  for (const CommandLine& c : cases) {
    std::string shown = c.program == kovra ? "kovra" : "kvrsvc";
    for (const std::string& arg : c.args) shown += " '" + arg + "'";
    SCOPED_TRACE(shown);
    const ProbeResult r = run_program(c.program, c.args);
    ASSERT_TRUE(r.exit.exited && !r.exit.signaled);
    EXPECT_EQ(r.exit.code, c.exit_code) << "stdout: " << r.out << "\nstderr: " << r.err;
    if (c.on_stderr.empty()) {
      EXPECT_EQ(r.err, "");
    }
    for (const std::string& part : c.on_stderr) EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
    if (*c.on_stdout == '\0') {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.on_stdout), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(x_output("W $D(^RAN)"), "0") << "no refused command line ran its line";
}

}  // namespace
}  // namespace kovra::test
