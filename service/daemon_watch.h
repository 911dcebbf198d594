// The watch every daemon keeps on its service, its parent. A daemon left behind by a
// service that died stops as the service would have stopped it, so nothing it holds is
// lost: once the service has ended (and, as its traits say, the sessions of the job table
// and the daemon it must outlive have ended too), it raises its own stop slot and ends
// through its safe stop with exit code 0.
#pragma once

#include <atomic>
#include <thread>

#include "service/daemon_build.h"

namespace kovra {

class DaemonServiceWatch {
 public:
  // Watches the service through `pidfd` (of the parent, taken first thing at the start);
  // `gone`: it had ended already then. Nothing to watch without either.
  DaemonServiceWatch(const DaemonTraits& traits, int pidfd, bool gone);
  // Ends the watch and closes the pidfd.
  ~DaemonServiceWatch();
  DaemonServiceWatch(const DaemonServiceWatch&) = delete;
  DaemonServiceWatch& operator=(const DaemonServiceWatch&) = delete;

 private:
  void run();

  const DaemonTraits& traits_;
  int pidfd_;
  int wake_fd_;  // raised by the destructor: the watch sleeps on it and the pidfd
  bool gone_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace kovra
