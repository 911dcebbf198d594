/*
 * Offers two ways of taking signals: handlers that run callbacks, or blocked stop signals that one
 * thread collects by waiting. The handlers share only two callback pointers and a lock-free flag
 * with the rest of the process. For the waiting way, the block must come before the wait, or a
 * signal arriving earlier takes its ordinary action.
 */
#include "platform/signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <initializer_list>

namespace kovra {

namespace {

// Set before the handlers are installed and never changed while they run.
void (*volatile g_on_interrupt)() = nullptr;
void (*volatile g_on_terminate)() = nullptr;

// Read by the handler: it must be an atomic that needs no lock.
std::atomic<bool> g_ctrl_c{true};
static_assert(std::atomic<bool>::is_always_lock_free);

void interrupt_handler(int signal) {
  // The flag holds back SIGINT alone; SIGQUIT shares this handler and passes.
  if (signal == SIGINT && !g_ctrl_c.load()) return;
  if (g_on_interrupt) g_on_interrupt();
}

void terminate_handler(int) {
  if (g_on_terminate) g_on_terminate();
}

bool install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

bool platform_signals_install(void (*on_interrupt)(), void (*on_terminate)()) {
  g_on_interrupt = on_interrupt;
  g_on_terminate = on_terminate;
  bool ok = install(SIGPIPE, SIG_IGN);
  // The call to install stands before `&& ok`, so one failure does not skip the remaining signals.
  for (const int signal : {SIGINT, SIGQUIT}) ok = install(signal, interrupt_handler) && ok;
  for (const int signal : {SIGHUP, SIGTERM}) ok = install(signal, terminate_handler) && ok;
  return ok;
}

void platform_signals_set_ctrl_c(bool on) { g_ctrl_c.store(on); }
bool platform_signals_ctrl_c() { return g_ctrl_c.load(); }

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

bool platform_stop_signals_block() {
  const sigset_t set = stop_signals();
  return install(SIGPIPE, SIG_IGN) && pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int platform_stop_signal_wait(int timeout_ms) {
  const sigset_t set = stop_signals();
  // 1500 ms becomes 1 s and 500000000 ns. A negative time-out never uses this value. A time-out or
  // an interrupted wait gives -1, returned as 0.
  const timespec wait{timeout_ms / 1000, long(timeout_ms % 1000) * 1000000L};
  const int signal = timeout_ms < 0 ? sigwaitinfo(&set, nullptr) : sigtimedwait(&set, nullptr, &wait);
  return signal > 0 ? signal : 0;
}

// A signal sent to the process can be taken by any thread waiting for it; raise() would direct it
// at the calling thread alone.
void platform_stop_signal_raise() { kill(getpid(), SIGTERM); }

}  // namespace kovra
