// Whole-program tests of the engine: the real `kovra` program against a test instance
// held by another process (instance_holder.h), this test process attached to the same
// instance to look at its shared state (job table, mutex slots) and to send control
// events. The instance is marked running, so that sessions start.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_instance_create.h"
#include "engine/storage/shared/db_job_table.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/instance_holder.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"
#include "tests/support/waits.h"

extern char** environ;

namespace kovra::test {

struct EngineResult {
  ChildExit exit;
  std::string out;  // standard output and standard error together
};

// How the engine's standard handles are set up.
enum class Stdio {
  pipes,      // input and output pipes
  no_stdout,  // input pipe, standard output closed
  terminal,   // a pseudo-terminal in raw mode on all three: a console session
};

// A `kovra` process on pipes or a pseudo-terminal.
class EngineProcess {
 public:
  explicit EngineProcess(const std::vector<std::string>& args, Stdio stdio = Stdio::pipes) {
    if (stdio == Stdio::terminal) {
      start_on_terminal(args);
      return;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    if (stdio == Stdio::no_stdout) {
      pid_ = spawn_without_stdout(args, in[0], out[1]);
    } else {
      SpawnRequest request;
      request.program = KOVRA_ENGINE_PATH;
      request.args = args;
      request.stdin_fd = in[0];
      request.stdout_fd = out[1];
      request.stderr_fd = out[1];
      std::string error;
      pid_ = platform_spawn(request, error);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) throw std::runtime_error("kovra not started");
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess() {
    if (pid_ > 0) {
      platform_kill(pid_);
      platform_wait_child(pid_, -1);
    }
    close_input();
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  void write(const std::string& text) {
    if (::write(in_, text.data(), text.size()) != ssize_t(text.size())) ADD_FAILURE() << "write to kovra failed";
  }
  void close_input() {
    if (in_ >= 0 && in_ != out_) ::close(in_);
    in_ = -1;
  }

  // Reads what the program wrote until `part` shows up; false at its end or time-out.
  bool read_until(const std::string& part, int64_t timeout_ms = kHangMs) {
    const int64_t deadline = platform_monotonic_ms() + timeout_ms;
    while (out.find(part) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // Reads until the output holds `lines` line ends; false at its end or time-out.
  bool read_lines(size_t lines, int64_t timeout_ms = kHangMs) {
    const int64_t deadline = platform_monotonic_ms() + timeout_ms;
    while (size_t(std::count(out.begin(), out.end(), '\n')) < lines) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // A terminal's other side closed: the end of its input.
  void hang_up() {
    ::close(out_);
    in_ = out_ = -1;
  }

  // Waits for its end with its input still open, and reaps it.
  ChildExit wait(int64_t timeout_ms = kHangMs) {
    const ChildExit exit = platform_wait_child(pid_, timeout_ms);
    if (exit.exited) pid_ = -1;
    return exit;
  }

  // Closes its input, reads its output to the end and reaps it; one that has not ended
  // within the time is killed, and the exit says it did not exit.
  EngineResult finish(int64_t timeout_ms = kHangMs) {
    close_input();
    const int64_t deadline = platform_monotonic_ms() + timeout_ms;
    while (read_some(deadline)) {
    }
    EngineResult result;
    result.exit = platform_wait_child(pid_, std::max<int64_t>(0, deadline - platform_monotonic_ms()));
    if (!result.exit.exited) {
      platform_kill(pid_);
      platform_wait_child(pid_, -1);
    }
    pid_ = -1;
    result.out = out;
    return result;
  }

  std::string out;

 private:
  void start_on_terminal(const std::vector<std::string>& args) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
    const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("no pty slave");
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    SpawnRequest request;
    request.program = KOVRA_ENGINE_PATH;
    request.args = args;
    request.stdin_fd = request.stdout_fd = request.stderr_fd = slave;
    std::string error;
    pid_ = platform_spawn(request, error);
    ::close(slave);
    in_ = out_ = master;
    if (pid_ < 0) throw std::runtime_error("kovra not started: " + error);
  }

  // platform_spawn never leaves a standard handle closed; this start does, for fd 1.
  static pid_t spawn_without_stdout(const std::vector<std::string>& args, int in_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    std::vector<std::string> words = {KOVRA_ENGINE_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, KOVRA_ENGINE_PATH, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  bool read_some(int64_t deadline) {
    const int64_t left = deadline - platform_monotonic_ms();
    pollfd p{out_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Runs `kovra` with the arguments and the input to its end.
inline EngineResult run_engine(const std::vector<std::string>& args, const std::string& input = "") {
  EngineProcess engine(args);
  engine.write(input);
  return engine.finish();
}

// Traps an error and shows its $ECODE, so a line's output tells what it raised.
inline const std::string kShowError = "S $ET=\"W $EC S $EC=\"\"\"\"\" ";

struct EngineTest : testing::Test {
  void SetUp() override { start_instance(""); }
  void TearDown() override { stop_instance(); }

  // The databases of the test instance unless a test asks for others.
  static StorageOptions default_storage() {
    StorageOptions options;
    options.databases = {{"USER"}, {"%SYS"}, {"TEMP"}};
    options.pages = 256;  // a global operation needs up to 64
    return options;
  }

  // The instance from a kovra.ini with the namespace USER and the given lines of
  // sections Server and Process.
  void start_instance(const std::string& server_lines, const std::string& process_lines = "",
                      const StorageOptions& options = default_storage()) {
    write_home_file("kovra.ini", "[Server]\r\nInstallName=" + test_installation().instance + "\r\n" + server_lines +
                                     "[Process]\r\nNamespace=USER\r\n" + process_lines);
    holder = std::make_unique<InstanceHolder>(options);
    attached = std::make_unique<AttachedInstance>();
    ASSERT_TRUE(attached->ok());
    rt_job_table_open();
    db_instance_set_start_phase(start_phase_running);
  }
  void stop_instance() {
    rt_job_table_close();
    attached.reset();
    holder.reset();
  }

  // The output of an -x line that must run and end with exit code 0.
  static std::string x_output(const std::string& line) {
    const EngineResult r = run_engine({"-x", line});
    EXPECT_TRUE(r.exit.success()) << line << ": exit " << r.exit.code << ", output " << r.out;
    return r.out;
  }

  std::unique_ptr<InstanceHolder> holder;
  std::unique_ptr<AttachedInstance> attached;
};

// An engine test with an empty folder of its own under the installation (`name`, ending
// in "/"), for the files its lines make; an end of file reads as empty, not an error.
struct EngineFolderTest : EngineTest {
  explicit EngineFolderTest(const std::string& name) : dir(test_installation().home + name) {}
  void SetUp() override {
    start_instance("", "TrapOnEof=0\r\n");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    EngineTest::TearDown();
  }

  const std::string dir;
};

}  // namespace kovra::test
