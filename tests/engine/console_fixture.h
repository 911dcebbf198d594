// A `kovra` session in a pseudo-terminal of its own (forkpty): the terminal is the
// engine's controlling terminal, so Ctrl-C outside a READ is SIGINT, as at a console.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock.h"

#include "tests/support/waits.h"

extern char** environ;

namespace kovra::test {

class ConsoleSession {
 public:
  explicit ConsoleSession(std::vector<std::string> args = {}) {
    std::vector<std::string> words = {KOVRA_ENGINE_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      execve(KOVRA_ENGINE_PATH, argv.data(), environ);
      _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("forkpty");
  }
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;
  ~ConsoleSession() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  pid_t pid() const { return pid_; }

  void type(const std::string& keys) {
    if (::write(master_, keys.data(), keys.size()) != ssize_t(keys.size())) ADD_FAILURE() << "typing failed";
  }

  // Reads the screen output until `part` shows up after what was seen before; false at
  // its end or after the time-out.
  bool expect(const std::string& part, int64_t timeout_ms = kHangMs) {
    const int64_t deadline = platform_monotonic_ms() + timeout_ms;
    for (;;) {
      const std::size_t at = out.find(part, seen_);
      if (at != std::string::npos) {
        seen_ = at + part.size();
        return true;
      }
      const int64_t left = deadline - platform_monotonic_ms();
      pollfd p{master_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, std::size_t(n));
      // Outside READ the terminal's output processing puts a CR before each LF the
      // device writes after its own CR; the screen shows the same.
      for (std::size_t at; (at = out.find("\r\r\n", seen_)) != std::string::npos;) out.erase(at, 1);
    }
  }

  // Waits for the end of the process; its exit code, or -1 when it did not end.
  int wait_exit(int64_t timeout_ms = kHangMs) {
    const int64_t deadline = platform_monotonic_ms() + timeout_ms;
    int status = 0;
    char buf[4096];
    while (platform_monotonic_ms() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::read(master_, buf, sizeof buf) <= 0) platform_sleep_ms(20);
    }
    return -1;
  }

  std::string out;  // everything the session showed

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::size_t seen_ = 0;
};

}  // namespace kovra::test
