// READ and WRITE of the TCP device. A READ peeks at what waits, lets the reading core
// find where it ends and receives exactly the bytes it used, so that the engine never
// holds input: a connection handed to a JOB child carries every byte not read here.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/devices/rt_dev_read.h"
#include "engine/devices/rt_dev_tcp_state.h"
#include "engine/devices/rt_dev_timed.h"
#include "engine/devices/rt_dev_write.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"

namespace kovra {

namespace {

enum TcpLine : int {
  tl_peer_closed = 918,
  tl_read_no_socket = 971,
  tl_read_refused = 976,
  tl_read_failed = 1080,
  tl_end_of_file = 1123,
  tl_char_refused = 1239,
  tl_char_no_socket = 1284,
  tl_char_end_of_file = 1303,
  tl_send_failed = 443,
  tl_write_refused = 1440,
  tl_write_no_socket = 1444,
};

// How long one wait lasts before the safe point and Ctrl-C are served again.
constexpr int64_t kWaitSliceMs = 50;

// The principal connection's end as its own reads and checks see it (main thread only):
// see rt_dev_tcp_principal_end_expected.
bool g_principal_read = false;
bool g_principal_end_met = false;

// Marks a READ of the principal device while it waits.
class PrincipalRead {
 public:
  explicit PrincipalRead(const DeviceRecord* dev) : marks_(dev == rt_dev_principal()) {
    if (marks_) g_principal_read = true;
  }
  ~PrincipalRead() {
    if (marks_) g_principal_read = false;
  }
  PrincipalRead(const PrincipalRead&) = delete;
  PrincipalRead& operator=(const PrincipalRead&) = delete;

 private:
  bool marks_;
};

void note_end_met(const DeviceRecord* dev) {
  if (dev == rt_dev_principal()) g_principal_end_met = true;
}

void store(DeviceRecord* dev, std::string_view terminator) {
  rt_dev_set_terminator(dev, terminator.data(), terminator.size());
}

// A receive failed: the end of input is noted; an accepted connection is dropped (the
// device listens on), another socket is closed when nothing was read yet.
void receive_failed(DeviceRecord* dev, bool nothing_read) {
  note_end_met(dev);
  TcpState& s = rt_dev_tcp_state(dev);
  s.end_of_input = true;
  store(dev, "");
  if (s.data >= 0) {
    rt_dev_tcp_drop_data(s);
    return;
  }
  if (!nothing_read) return;
  platform_socket_close(s.socket);
  s.socket = -1;
  if (rt_dev_trap_on_eof()) rt_raise_kind(ek_endoffile, kTcpModule, tl_end_of_file);
  rt_raise_kind(ek_device, kTcpModule, tl_read_no_socket);
}

// The socket in use as the reading core's source: bytes peeked in blocks of at most
// `want`, served one by one; `take_used` receives those served.
class PeekSource final : public ByteSource {
 public:
  PeekSource(int fd, std::size_t want, int64_t deadline) : fd_(fd), want_(want), deadline_(deadline) {}

  int next_byte() override {
    while (at_ == peeked_.size()) {
      if (!take_used()) return kFailed;
      if (!refill()) return ended_ == Ended::failed ? kFailed : kEnd;
    }
    return static_cast<unsigned char>(peeked_[at_++]);
  }

  // Receives the bytes served since the last peek; false when the receive failed.
  bool take_used() {
    while (at_ > 0) {
      const long n = platform_tcp_recv(fd_, peeked_.data(), at_);
      if (n <= 0) {
        ended_ = Ended::failed;
        return false;
      }
      at_ -= std::size_t(n);
    }
    peeked_.clear();
    return true;
  }

  enum class Ended { no, closed, timeout, failed };
  Ended ended() const { return ended_; }

 private:
  bool refill() {
    for (;;) {
      const TcpWaited waited = rt_dev_tcp_wait(fd_, false, deadline_);
      if (waited == TcpWaited::closed) ended_ = Ended::closed;
      if (waited == TcpWaited::timeout) ended_ = Ended::timeout;
      if (waited != TcpWaited::ready) return false;
      peeked_.resize(want_);
      const long n = platform_tcp_peek(fd_, peeked_.data(), want_);
      if (n > 0) {
        peeked_.resize(std::size_t(n));
        return true;
      }
      peeked_.clear();
      if (n == kTcpWouldBlock) continue;
      ended_ = n == kTcpClosed ? Ended::closed : Ended::failed;
      return false;
    }
  }

  int fd_;
  std::size_t want_;
  int64_t deadline_;
  std::string peeked_;
  std::size_t at_ = 0;
  Ended ended_ = Ended::no;
};

const Value* read_string(DeviceRecord* dev, const Value* max_length, const Value* timeout) {
  TcpState& s = rt_dev_tcp_state(dev);
  const int fd = s.in_use();
  if (fd < 0) rt_raise_kind(ek_device, kTcpModule, tl_read_no_socket);
  if (!s.read) rt_raise_kind(ek_read, kTcpModule, tl_read_refused);
  std::size_t max = rt_dev_read_max(max_length);
  if (s.end_of_input) max = 1;
  const PrincipalRead marked(dev);
  const int64_t deadline = rt_dev_timed_deadline(timeout);
  // At most what the READ can still take: its count, a line end or the pattern.
  PeekSource source(fd, max + std::max<std::size_t>(s.term.size(), 2), deadline);
  std::string text;
  const ReadOutcome outcome = rt_dev_read_in_mode(source, max, s.text, s.term, text);
  const bool taken = source.take_used();
  if (outcome.end == ReadEnd::terminator) store(dev, outcome.terminator);
  if (!taken || source.ended() == PeekSource::Ended::failed) {
    receive_failed(dev, text.empty());
  } else if (source.ended() == PeekSource::Ended::timeout) {
    store(dev, "");
    rt_dev_set_test(false);
  } else if (source.ended() == PeekSource::Ended::closed) {
    rt_dev_tcp_peer_closed(dev);
  }
  return rt_var_push_bytes(text.size(), text.data());
}

const Value* read_char(DeviceRecord* dev, const Value* timeout) {
  TcpState& s = rt_dev_tcp_state(dev);
  const int fd = s.in_use();
  if (fd < 0) rt_raise_kind(ek_device, kTcpModule, tl_char_no_socket);
  if (!s.read) rt_raise_kind(ek_read, kTcpModule, tl_char_refused);
  const int64_t deadline = rt_dev_timed_deadline(timeout);
  const PrincipalRead marked(dev);
  for (;;) {
    const TcpWaited waited = rt_dev_tcp_wait(fd, false, deadline);
    if (waited == TcpWaited::timeout) {
      store(dev, "");
      rt_dev_set_test(false);
      return rt_var_push_int(-1);
    }
    if (waited == TcpWaited::closed) {
      rt_dev_tcp_peer_closed(dev);
      return rt_var_push_int(-1);
    }
    char byte = 0;
    const long n = platform_tcp_recv(fd, &byte, 1);
    if (n == 1) {
      store(dev, std::string_view(&byte, 1));
      return rt_var_push_int(static_cast<unsigned char>(byte));
    }
    if (n == kTcpWouldBlock) continue;
    if (n == kTcpClosed) {
      rt_dev_tcp_peer_closed(dev);
      return rt_var_push_int(-1);
    }
    note_end_met(dev);
    s.end_of_input = true;
    store(dev, "");
    if (s.data >= 0) {
      rt_dev_tcp_drop_data(s);
      return rt_var_push_int(-1);
    }
    platform_socket_close(s.socket);
    s.socket = -1;
    if (rt_dev_trap_on_eof()) rt_raise_kind(ek_endoffile, kTcpModule, tl_char_end_of_file);
    return rt_var_push_int(-1);
  }
}

// The socket writes go to; WRITE when writing is not allowed, DEVICE when there is none.
int write_socket(DeviceRecord* dev) {
  const TcpState& s = rt_dev_tcp_state(dev);
  if (!s.write) rt_raise_kind(ek_write, kTcpModule, tl_write_refused);
  const int fd = s.in_use();
  if (fd < 0) rt_raise_kind(ek_device, kTcpModule, tl_write_no_socket);
  return fd;
}

// Sends every byte, waiting for room in slices; a peer that has gone ends it (see
// rt_dev_tcp_peer_closed).
void send_all(DeviceRecord* dev, std::string_view bytes) {
  const int fd = write_socket(dev);
  while (!bytes.empty()) {
    const long n = platform_tcp_send(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(std::size_t(n));
      continue;
    }
    if (n == kTcpClosed || (n == kTcpWouldBlock && rt_dev_tcp_wait(fd, true, -1) == TcpWaited::closed)) {
      rt_dev_tcp_peer_closed(dev);
      return;
    }
    if (n == kTcpFailed) rt_raise_kind(ek_write, kTcpModule, tl_send_failed);
  }
}

void write_string(DeviceRecord* dev, const char* bytes, std::size_t length) {
  const std::string_view text(bytes, length);
  if (!rt_dev_tcp_state(dev).drop_nul || text.find('\0') == std::string_view::npos) return send_all(dev, text);
  std::string kept(text);
  std::erase(kept, '\0');
  send_all(dev, kept);
}

void write_char(DeviceRecord* dev, const Value* code) {
  write_socket(dev);
  char byte = 0;
  if (!rt_dev_char_byte(code, byte) || (byte == '\0' && rt_dev_tcp_state(dev).drop_nul)) return;
  send_all(dev, {&byte, 1});
}

void write_tab(DeviceRecord* dev, int64_t column) {
  write_socket(dev);
  if (const std::size_t n = rt_dev_tab_blanks(column, 0); n > 0) send_all(dev, std::string(n, ' '));
}

void write_newline(DeviceRecord* dev) {
  write_socket(dev);
  send_all(dev, rt_dev_line_end(rt_dev_tcp_state(dev).text));
}

}  // namespace

TcpWaited rt_dev_tcp_wait(int fd, bool for_write, int64_t deadline_ms) {
  for (;;) {
    db_wait_checks();
    const int64_t left = deadline_ms < 0 ? kWaitSliceMs : deadline_ms - platform_monotonic_ms();
    switch (platform_tcp_wait(fd, for_write, int(std::clamp<int64_t>(left, 0, kWaitSliceMs)))) {
      case TcpReady::readable:
      case TcpReady::writable:
        return TcpWaited::ready;
      case TcpReady::closed:
      case TcpReady::failed:
        return TcpWaited::closed;
      case TcpReady::timeout:
        if (deadline_ms >= 0 && platform_monotonic_ms() >= deadline_ms) return TcpWaited::timeout;
        break;
    }
  }
}

bool rt_dev_tcp_peer_closed(DeviceRecord* dev) {
  note_end_met(dev);
  TcpState& s = rt_dev_tcp_state(dev);
  if (s.data < 0) rt_raise_kind(ek_device, kTcpModule, tl_peer_closed);
  rt_dev_tcp_drop_data(s);
  rt_error_kind(ek_device, kTcpModule, tl_peer_closed);
  return true;
}

void rt_dev_tcp_check_closed(DeviceRecord* dev) {
  const int fd = rt_dev_tcp_state(dev).in_use();
  if (fd >= 0 && platform_tcp_wait(fd, false, 0) == TcpReady::closed) rt_dev_tcp_peer_closed(dev);
}

void rt_dev_tcp_drop_data(TcpState& s) {
  if (s.data < 0) return;
  platform_socket_close(s.data);
  s.data = -1;
}

bool rt_dev_tcp_principal_end_expected() { return g_principal_read || g_principal_end_met; }

void rt_dev_tcp_fill_io(DeviceOps& ops) {
  ops.read_string = read_string;
  ops.read_char = read_char;
  ops.write_string = write_string;
  ops.write_char = write_char;
  ops.write_tab = write_tab;
  ops.write_newline = write_newline;
}

}  // namespace kovra
