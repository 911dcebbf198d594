/*
 * Plays a list of steps as the server end of a TCP connection on a thread of its own, and reads
 * such a list from text. The thread takes a connection before the first step; bytes gather in
 * received_, which only that thread uses, and complete frames move to frames_ under mutex_ for the
 * test to copy. A failed read or send ends the play. connection_mutex_ guards the changes of the
 * current descriptor against the destructor's shutdown.
 */
#include "tests/support/fake_server.h"

#include <sstream>

#include "platform/clock.h"
#include "platform/tcp_socket.h"
#include "platform/tcp_stream.h"
#include "platform/unix_socket.h"
#include "tests/support/waits.h"
#include "tests/support/socket_calls.h"

namespace kovra::test {

namespace {

// Takes two digits a byte in either case, so "4f0A" gives 0x4F 0x0A. An odd length or another
// character fails, and empty text gives no bytes.
bool from_hex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (char c : hex.substr(i, 2)) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    bytes.push_back(char(value));
  }
  return true;
}

}  // namespace

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  // The unsigned type matters: a negative char shifted right would index before the digits.
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// Steps are appended to what `steps` already holds, and after a failure it may include the step of
// the refused line.
bool parse_fake_script(const std::string& text, std::vector<FakeStep>& steps, int& receive_buffer, std::string& error) {
  std::istringstream lines(text);
  std::string line;
  receive_buffer = 0;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::istringstream words(line);
    std::string word, argument;
    // Blank and comment lines are skipped but still counted, so the error names the line as an
    // editor shows it.
    if (!(words >> word) || word[0] == '#') continue;
    bool good = true;
    if (word == "send") {
      std::string bytes;
      good = bool(words >> argument) && from_hex(argument, bytes);
      steps.push_back(fake_send(bytes));
    } else if (word == "pause") {
      int64_t ms = 0;
      good = bool(words >> ms);
      steps.push_back(fake_pause(ms));
    } else if (word == "frame") {
      size_t chunk = 0;
      int64_t ms = 0;
      // Both numbers or neither: "frame 3 20" reads at most 3 bytes at a time with 20 ms after
      // each read, while "frame 3" is refused.
      if (words >> chunk) good = bool(words >> ms);
      steps.push_back(fake_frame(chunk, ms));
    } else if (word == "raw") {
      size_t count = 0;
      good = bool(words >> count);
      steps.push_back(fake_raw(count));
    } else if (word == "accept") {
      steps.push_back(fake_accept());
    } else if (word == "close") {
      steps.push_back(fake_close());
    } else if (word == "receive_buffer") {
      good = bool(words >> receive_buffer);
    } else {
      good = false;
    }
    if (!good) {
      error = "line " + std::to_string(number) + ": " + line;
      return false;
    }
  }
  return true;
}

FakeServer::FakeServer(std::vector<FakeStep> script, int receive_buffer) : script_(std::move(script)) {
  listen("127.0.0.1", 0, receive_buffer);
}

FakeServer::FakeServer(std::vector<FakeStep> script, const std::string& address, uint16_t port)
    : script_(std::move(script)) {
  listen(address, port, 0);
}

void FakeServer::listen(const std::string& address, uint16_t port, int receive_buffer) {
  // When listening fails, no thread starts and port() stays 0, which is how a test can notice it.
  if (platform_tcp_listen(address, port, 2, listener_) != TcpListenResult::ok) return;
  if (receive_buffer > 0) test::set_receive_buffer(listener_, receive_buffer);
  port_ = test::local_port(listener_);
  thread_ = std::thread([this] { run(); });
}

FakeServer::~FakeServer() {
  // The order matters: the flag stops the loops, the shutdown wakes a blocked receive or send, and
  // descriptors are closed only after the join, when the thread can no longer use them. A pause
  // step is not cut short.
  stop_ = true;
  {
    std::lock_guard<std::mutex> hold(connection_mutex_);
    if (connection_ >= 0) platform_socket_shutdown(connection_, SocketDirection::both);
  }
  if (thread_.joinable()) thread_.join();
  if (connection_ >= 0) platform_socket_close(connection_);
  for (const int earlier : earlier_) platform_socket_close(earlier);
  if (listener_ >= 0) platform_socket_close(listener_);
}

bool FakeServer::connection_waiting() const {
  int connection = -1;
  // Asking uses the connection up: it is accepted and closed here, so a second call can only see
  // another one.
  if (platform_tcp_accept(listener_, 0, connection) != TcpAccept::accepted) return false;
  platform_socket_close(connection);
  return true;
}

std::vector<std::string> FakeServer::frames() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return frames_;
}

void FakeServer::wait_ended() { eventually([this] { return ended_.load(); }); }

// Receives until `count` bytes of the current frame are in, at most `chunk` bytes a read.
bool FakeServer::fill(size_t count, size_t chunk, int64_t ms) {
  char buffer[65536];
  while (received_.size() < count) {
    if (stop_) return false;
    // A read may bring in more than `count` needs; the surplus stays in received_, and a later
    // call may return without reading.
    size_t want = sizeof buffer;
    if (chunk > 0 && chunk < want) want = chunk;
    const ssize_t got = platform_socket_recv(connection_, buffer, want);
    if (got <= 0) return false;
    received_.append(buffer, size_t(got));
    if (ms > 0) platform_sleep_ms(ms);
  }
  return true;
}

// Reads decimal digits and their 0x00 from `at` on; `at` ends after the 0x00.
bool FakeServer::read_digits(size_t& at, size_t chunk, int64_t ms) {
  for (;;) {
    if (!fill(at + 1, chunk, ms)) return false;
    if (received_[at++] == 0) return true;
  }
}

// One request frame: letter, 0x00, length, 0x00, payload; a write also carries the
// value's length, 0x00 and the value. Bytes read past it stay for the next frame.
bool FakeServer::read_frame(size_t chunk, int64_t ms) {
  size_t at = 2;
  if (!fill(2, chunk, ms)) return false;
  const size_t digits = at;
  if (!read_digits(at, chunk, ms)) return false;
  // The leading "0" turns an empty length into zero, where std::stoul would throw. For a write of
  // "abc" with value "xy", the length digit is at 2, `at` goes to 4 and then 7, the value's length
  // moves it to 9, and the frame ends at 11.
  at += std::stoul("0" + received_.substr(digits, at - digits - 1));
  if (received_[0] == 'w') {
    if (!fill(at, chunk, ms)) return false;
    const size_t value_digits = at;
    if (!read_digits(at, chunk, ms)) return false;
    at += std::stoul("0" + received_.substr(value_digits, at - value_digits - 1));
  }
  if (!fill(at, chunk, ms)) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  frames_.push_back(received_.substr(0, at));
  received_.erase(0, at);
  return true;
}

// Waits for the next connection and makes it the current one.
bool FakeServer::take_connection() {
  int connection = -1;
  // Waiting in short slices lets the destructor's stop flag end the wait when no client comes.
  while (!stop_ && platform_tcp_accept(listener_, 50, connection) != TcpAccept::accepted) {
  }
  if (connection < 0) return false;
  std::lock_guard<std::mutex> hold(connection_mutex_);
  if (connection_ >= 0) earlier_.push_back(connection_);
  connection_ = connection;
  // Unread bytes of the earlier connection must not become the start of a frame on this one.
  received_.clear();
  return true;
}

void FakeServer::run() {
  if (!take_connection()) {
    ended_ = true;
    return;
  }
  bool open = true;
  for (const FakeStep& step : script_) {
    if (!open || stop_) break;
    switch (step.kind) {
      case FakeStep::Kind::send:
        open = platform_socket_send_all(connection_, step.bytes.data(), step.bytes.size());
        break;
      case FakeStep::Kind::pause:
        platform_sleep_ms(step.ms);
        break;
      case FakeStep::Kind::frame:
        open = read_frame(step.chunk, step.ms);
        break;
      case FakeStep::Kind::raw:
        // A raw step keeps its byte count in `chunk`, so the read itself gets no limit.
        open = fill(step.chunk, 0, 0);
        if (open) {
          std::lock_guard<std::mutex> hold(mutex_);
          frames_.push_back(received_.substr(0, step.chunk));
          received_.erase(0, step.chunk);
        }
        break;
      case FakeStep::Kind::accept:
        open = take_connection();
        break;
      case FakeStep::Kind::close: {
        // Bytes the client sent and no step read make the kernel reset the connection.
        std::lock_guard<std::mutex> hold(connection_mutex_);
        platform_socket_close(connection_);
        // Cleared under the same lock as the close, so the destructor cannot shut down or close a
        // number the system has since given to another descriptor.
        connection_ = -1;
        open = false;
        break;
      }
    }
  }
  // After the script every further frame is logged until the client closes.
  while (open && !stop_ && read_frame(0, 0)) {
  }
  // Set on both ways out of the thread, since wait_ended polls it.
  ended_ = true;
}

}  // namespace kovra::test
