// Whether this process's listener thread waits for control events: rt_proc.cpp sets it
// and the tests read it.
#pragma once

#include <atomic>

namespace kovra {

// True from the listener's start until ctl_terminate or the stop ends its thread.
inline std::atomic<bool>& rt_proc_listener_running() {
  static std::atomic<bool> running{false};
  return running;
}

}  // namespace kovra
