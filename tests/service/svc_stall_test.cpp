// kvrsvc's watch on its journal and write daemons: a daemon frozen (SIGSTOP, as a hung
// disk leaves it) while work waits for it is logged once its stall time (DaemonStallTime,
// set low here) has passed, `kvrsvc /status` names it, and both end once it goes on.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "tests/service/svc_fixture.h"

namespace kovra::test {

namespace {

using SvcStallTest = SvcTest;

// The pid of the instance's process started from the program `name`, 0 when none runs.
pid_t program_pid(const std::string& name) {
  for (const pid_t pid : svc_instance_processes()) {
    const std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string program = command.substr(0, command.find('\0'));
    if (program.size() >= name.size() && program.compare(program.size() - name.size(), name.size(), name) == 0)
      return pid;
  }
  return 0;
}

std::string status_output() { return svc_command({"/status"}).out; }

TEST_F(SvcStallTest, ADaemonThatMakesNoProgressWhileWorkWaitsIsLoggedAndShownByStatus) {
  struct Case {
    const char* program;
    const char* stalled;  // the log line's and the note's start
    const char* waiting;  // what waits for it
  } cases[] = {
      {"kovrajd", "Journal daemon has made no progress for ", " bytes of records waiting"},
      {"kovrawd", "Write daemon has made no progress for ", " changed pages waiting"},
  };
  svc_write_config("DaemonStallTime=1\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const int64_t started_ms = platform_monotonic_ms();
    start();
    const std::string log_before = log_text();
    const pid_t daemon = program_pid(c.program);
    ASSERT_GT(daemon, 0) << svc_describe(svc_instance_processes());
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    // Records and a changed page wait for the daemons: a SET returns without them.
    EXPECT_EQ(engine_output("S ^A(1)=$J(\"\",100) W $L(^A(1))"), "100");

    const auto logged = [&] { return log_text().substr(log_before.size()).find(c.stalled) != std::string::npos; };
    EXPECT_TRUE(eventually(logged)) << log_text();
    const std::string log = log_text().substr(log_before.size());
    const size_t line = log.find(c.stalled);
    EXPECT_NE(log.find(c.waiting, line), std::string::npos) << log;
    // The stall is counted from when the watch first saw the daemon, never from the
    // clock's origin (the machine's start).
    const long long stalled_for = std::atoll(log.c_str() + line + std::strlen(c.stalled));
    EXPECT_LE(stalled_for, (platform_monotonic_ms() - started_ms) / 1000 + 1) << log;
    std::string shown;
    EXPECT_TRUE(eventually([&] { return (shown = status_output()).find(c.stalled) != std::string::npos; })) << shown;
    EXPECT_NE(shown.find("is running"), std::string::npos) << shown;

    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return (shown = status_output()).find("no progress") == std::string::npos; }))
        << shown;
    EXPECT_NE(log_text().find("makes progress again."), std::string::npos) << log_text();
    stop();
  }
}

}  // namespace
}  // namespace kovra::test
