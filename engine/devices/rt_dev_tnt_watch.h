// The telnet client's input, taken off the socket by a thread of its own for the whole
// session: a Ctrl-C (the byte 3 in text MODE, or IAC IP) interrupts M code that never
// reads, as Ctrl-C does at a console. The other data bytes, telnet commands taken out,
// wait in order for the next READ.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/devices/rt_dev_tnt_input.h"

namespace kovra {

struct TelnetWatch {
  TelnetWatch() = default;
  TelnetWatch(const TelnetWatch&) = delete;
  TelnetWatch& operator=(const TelnetWatch&) = delete;
  ~TelnetWatch();  // stops the thread

  enum End { open, closed, failed };

  // Set by USE on the main thread, read by the watcher.
  std::atomic<bool> text{true};   // MODE T
  std::atomic<bool> ctrlc{true};  // CTRLC
  // Set with the process's interrupt flag on a Ctrl-C from the client, so that an
  // INTERRUPT a READ meets can tell it came from the client.
  std::atomic<bool> client_interrupt{false};

  int fd = -1;
  int wake = -1;
  std::thread thread;
  TelnetInput filter;  // the watcher thread's
  std::mutex lock;     // guards what follows
  std::condition_variable changed;
  std::deque<unsigned char> bytes;
  End end = open;
  bool stopping = false;
};

// Starts the thread on the connected socket `fd`; false when it cannot run.
bool rt_dev_tnt_watch_start(TelnetWatch& w, int fd);
// Stops the thread and waits for it; the socket stays open. Nothing when not started.
void rt_dev_tnt_watch_stop(TelnetWatch& w);

enum class WatchTake { byte, none, closed, failed };
// The oldest data byte the client sent, waiting at most `wait_ms` for one; `none` while
// the process's interrupt flag is set, so that the bytes after a Ctrl-C are never taken
// before its interrupt. Once every byte is taken, `closed` or `failed` tells how the
// connection ended.
WatchTake rt_dev_tnt_watch_take(TelnetWatch& w, int64_t wait_ms, unsigned char& byte);

}  // namespace kovra
