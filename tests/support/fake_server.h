// A scripted stand-in for the server end of the client protocol: a loopback listener on
// an ephemeral port (or a given address and port) that takes one connection, plays its
// steps (send bytes, pause, read one request frame or a number of raw bytes, take the
// next connection, close) and logs every request frame it receives, also those that
// come after the script. It also runs as the program kovra_fake_server, which reads its
// script from a file, for tests in other processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {

struct FakeStep {
  enum class Kind { send, pause, frame, raw, accept, close } kind;
  std::string bytes;    // send: one segment
  int64_t ms = 0;       // pause; frame: the pause between reads of `chunk` bytes
  size_t chunk = 0;     // frame: the most one read takes (0: no limit); raw: the count
};

inline FakeStep fake_send(std::string bytes) { return {FakeStep::Kind::send, std::move(bytes), 0, 0}; }
inline FakeStep fake_pause(int64_t ms) { return {FakeStep::Kind::pause, {}, ms, 0}; }
// Reads one request frame, `chunk` bytes a read with `ms` between reads when given.
inline FakeStep fake_frame(size_t chunk = 0, int64_t ms = 0) { return {FakeStep::Kind::frame, {}, ms, chunk}; }
// Reads exactly `count` bytes and logs them as one frame (requests of other forms).
inline FakeStep fake_raw(size_t count) { return {FakeStep::Kind::raw, {}, 0, count}; }
// Takes the next connection; the steps after it play on that one, the earlier one stays
// open as it is.
inline FakeStep fake_accept() { return {FakeStep::Kind::accept, {}, 0, 0}; }
inline FakeStep fake_close() { return {FakeStep::Kind::close, {}, 0, 0}; }

// A server message: its header and the 0x00 that ends it; the plain "<OK>" reply.
inline std::string server_message(const std::string& header) { return header + '\0'; }
inline const std::string kServerOk = server_message("<OK>");
// A client's request frame: the letter, the payload's length and the payload.
inline std::string request_frame(char letter, const std::string& payload) {
  return std::string(1, letter) + '\0' + std::to_string(payload.size()) + '\0' + payload;
}

// Script lines: "send <hex>", "pause <ms>", "frame [<chunk> <ms>]", "raw <count>",
// "accept", "close", and
// "receive_buffer <bytes>" for the listener; "#" starts a comment. False with `error`
// naming the line that is not understood.
bool parse_fake_script(const std::string& text, std::vector<FakeStep>& steps, int& receive_buffer, std::string& error);
std::string to_hex(const std::string& bytes);

class FakeServer {
 public:
  // Listens at once; `receive_buffer` (bytes, 0: the system's) sizes the connection's
  // receive buffer.
  explicit FakeServer(std::vector<FakeStep> script, int receive_buffer = 0);
  // Listens on `address` and `port` (0: any free one).
  FakeServer(std::vector<FakeStep> script, const std::string& address, uint16_t port);
  // Ends the connection (a client blocked on it sees the end) and the thread.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  // The request frames received so far, each as its bytes.
  std::vector<std::string> frames() const;
  // Waits until the client has closed its end (or the script closed it).
  void wait_ended();
  // Whether a connection that no step took waits at the listener (after wait_ended).
  bool connection_waiting() const;

 private:
  void listen(const std::string& address, uint16_t port, int receive_buffer);
  void run();
  bool take_connection();
  bool fill(size_t count, size_t chunk, int64_t ms);
  bool read_frame(size_t chunk, int64_t ms);
  bool read_digits(size_t& at, size_t chunk, int64_t ms);

  std::vector<FakeStep> script_;
  int listener_ = -1;
  std::mutex connection_mutex_;  // the destructor's shutdown against the close step
  int connection_ = -1;
  std::vector<int> earlier_;  // connections before the last accept step, still open
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::string received_;  // bytes of the frame being read
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

}  // namespace kovra::test
