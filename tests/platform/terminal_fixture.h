// Standard output of the test process on a pseudo-terminal, for what the console writes
// to its terminal.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace kovra::test {

// Standard output on a pseudo-terminal of the given size while the object lives; the
// test reads the terminal's side. Checks go after the end: until then gtest's own
// output would go to the terminal too.
class StdoutOnTerminal {
 public:
  StdoutOnTerminal(unsigned short columns, unsigned short rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    saved_ = dup(STDOUT_FILENO);
    dup2(slave_, STDOUT_FILENO);
  }
  ~StdoutOnTerminal() {
    restore();
    close(slave_);
    close(master_);
  }
  StdoutOnTerminal(const StdoutOnTerminal&) = delete;
  StdoutOnTerminal& operator=(const StdoutOnTerminal&) = delete;

  void resize(unsigned short columns, unsigned short rows) const {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    ioctl(master_, TIOCSWINSZ, &size);
  }
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  // What reached the terminal so far.
  std::string shown() const {
    std::string text;
    char buffer[512];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, std::size_t(n));
    }
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

}  // namespace kovra::test
