/*
 * One thread per process blocks on the client's socket and on a wake descriptor. A hang-up sets a
 * flag and requests termination; the job's own thread later consumes that flag to log the end,
 * while a stop uses the wake descriptor to release the thread.
 */
#include "engine/runtime/process/rt_hangup_watch.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "engine/devices/rt_dev_tcp.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/base/db_log.h"
#include "platform/process.h"
#include "platform/session_socket.h"

namespace kovra {

namespace {

// The thread touches only its copies of the descriptors and `hung_up`.
struct Watch {
  std::thread thread;
  int wake = -1;
  std::atomic<bool> hung_up{false};

  ~Watch() { stop(); }

  void stop() {
    if (thread.joinable()) {
      // The thread may be blocked in its wait, so the join would hang without this wake.
      platform_socket_wake(wake);
      thread.join();
    }
    platform_socket_wake_close(wake);
    wake = -1;
  }
};

Watch& watch() {
  static Watch w;
  return w;
}

void wait_for_hangup(int fd, int wake) {
  if (platform_socket_wait_hangup(fd, wake) != SocketHangup::closed) return;
  // Set before the request, so that the safe point honouring it already finds the flag.
  watch().hung_up.store(true);
  rt_proc_terminate_self();
}

}  // namespace

void rt_hangup_watch_start(int fd) {
  Watch& w = watch();
  if (w.thread.joinable()) return;
  w.wake = platform_socket_wake_open();
  if (w.wake < 0) return;
  try {
    w.thread = std::thread(wait_for_hangup, fd, w.wake);
  } catch (const std::system_error&) {
    w.stop();
  }
}

void rt_hangup_watch_stop() { watch().stop(); }

void rt_hangup_watch_note_end() {
  // The exchange comes first, so the flag is cleared even when the end was expected.
  if (!watch().hung_up.exchange(false) || rt_dev_tcp_principal_end_expected()) return;
  try {
    log_write_line("Job %d ended: its client closed the connection.", int(platform_process_id()));
  } catch (const std::exception&) {
    // the log reported on standard error itself
  }
}

}  // namespace kovra
