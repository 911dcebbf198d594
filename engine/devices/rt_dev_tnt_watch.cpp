#include "engine/devices/rt_dev_tnt_watch.h"

#include <chrono>
#include <functional>
#include <system_error>

#include "engine/storage/shared/db_wait_checks.h"
#include "platform/session_socket.h"

namespace kovra {

namespace {

// Bytes the client may type ahead of the reads; beyond them the watcher stops taking
// input and the connection's own window holds the rest.
constexpr std::size_t kMaxWaiting = 65536;
constexpr std::size_t kReceiveSize = 4096;
constexpr int kCtrlC = 3;

// What was typed before a Ctrl-C belongs to what it interrupts. Lock held.
void client_ctrl_c(TelnetWatch& w) {
  w.bytes.clear();
  w.client_interrupt.store(true);  // first: whoever finds the flag finds this too
  interrupt_flag().store(true);
}

// Lock held.
void take_in(TelnetWatch& w, const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const int data = rt_dev_tnt_input_byte(w.filter, bytes[i]);
    if (data == kTelnetInterrupt) {
      if (w.ctrlc) client_ctrl_c(w);
    } else if (data == kCtrlC && w.text && w.ctrlc) {
      client_ctrl_c(w);
    } else if (data >= 0) {
      w.bytes.push_back(static_cast<unsigned char>(data));
    }
  }
}

void watch(TelnetWatch& w) {
  unsigned char buffer[kReceiveSize];
  for (;;) {
    {
      std::unique_lock hold(w.lock);
      w.changed.wait(hold, [&] { return w.stopping || w.bytes.size() < kMaxWaiting; });
      if (w.stopping) return;
    }
    std::size_t count = 0;
    const SocketInput got = platform_socket_receive(w.fd, w.wake, buffer, sizeof buffer, count);
    const std::lock_guard hold(w.lock);
    if (w.stopping) return;
    switch (got) {
      case SocketInput::ready: take_in(w, buffer, count); break;
      case SocketInput::none: continue;
      case SocketInput::closed: w.end = TelnetWatch::closed; break;
      case SocketInput::failed: w.end = TelnetWatch::failed; break;
    }
    w.changed.notify_all();
    if (w.end != TelnetWatch::open) return;
  }
}

}  // namespace

TelnetWatch::~TelnetWatch() { rt_dev_tnt_watch_stop(*this); }

bool rt_dev_tnt_watch_start(TelnetWatch& w, int fd) {
  w.fd = fd;
  w.wake = platform_socket_wake_open();
  if (w.wake < 0) return false;
  try {
    w.thread = std::thread(watch, std::ref(w));
  } catch (const std::system_error&) {
    rt_dev_tnt_watch_stop(w);
    return false;
  }
  return true;
}

void rt_dev_tnt_watch_stop(TelnetWatch& w) {
  if (w.thread.joinable()) {
    {
      const std::lock_guard hold(w.lock);
      w.stopping = true;
    }
    w.changed.notify_all();
    platform_socket_wake(w.wake);
    w.thread.join();
  }
  platform_socket_wake_close(w.wake);
  w.wake = -1;
}

WatchTake rt_dev_tnt_watch_take(TelnetWatch& w, int64_t wait_ms, unsigned char& byte) {
  std::unique_lock hold(w.lock);
  // Woken by every change the watcher makes, a Ctrl-C included.
  if (w.bytes.empty() && w.end == TelnetWatch::open && wait_ms > 0)
    w.changed.wait_for(hold, std::chrono::milliseconds(wait_ms));
  // The bytes after a Ctrl-C wait until the interrupt it raises has been taken.
  if (interrupt_flag().load()) return WatchTake::none;
  if (!w.bytes.empty()) {
    byte = w.bytes.front();
    w.bytes.pop_front();
    if (w.bytes.size() + 1 == kMaxWaiting) w.changed.notify_all();  // room for the watcher again
    return WatchTake::byte;
  }
  if (w.end == TelnetWatch::closed) return WatchTake::closed;
  if (w.end == TelnetWatch::failed) return WatchTake::failed;
  return WatchTake::none;
}

}  // namespace kovra
