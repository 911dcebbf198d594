#include "engine/storage/shared/db_wait_checks.h"

#include "engine/storage/shared/db_daemon_stop.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/fd_poll.h"

namespace kovra {

namespace {

void no_m_process() {}

// Without the device layer installed there is no console whose Ctrl-C could be raised.
void no_console() {}

// The modes in which no check may break off a wait.
struct QuietState {
  std::atomic<bool> leaving{false};  // the exit path has begun
  std::atomic<int> rollbacks{0};     // rollbacks running
};

QuietState& quiet_state() {
  static QuietState state;
  return state;
}

bool waits_quiet() {
  const QuietState& s = quiet_state();
  return s.leaving.load() || s.rollbacks.load() > 0;
}

}  // namespace

Upcall<void()> db_safe_point_upcall{"safe_point", no_m_process};
Upcall<void()> db_check_interrupt_upcall{"check_interrupt", no_console};

std::atomic<bool>& interrupt_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void db_safe_point() {
  if (waits_quiet()) return;
  if (daemon_process()) {
    daemon_stop_throw();
    return;
  }
  db_safe_point_upcall();
}

void db_check_interrupt() {
  if (waits_quiet() || daemon_process()) return;
  db_check_interrupt_upcall();
}

void db_wait_checks() {
  // A process that waits hands over the counts it batches, so the rates of one that
  // works slowly (a loop with a HANG) show while it runs, not only when it ends.
  stat_flush_batched();
  db_safe_point();
  db_check_interrupt();
}

namespace {
std::atomic<int> g_wake_fd{-1};
}  // namespace

void db_wait_wake_setup() {
  if (g_wake_fd.load() < 0) g_wake_fd.store(platform_wake_open());
}

int db_wait_wake_fd() { return g_wake_fd.load(); }

void db_wait_wake() { platform_wake_signal(g_wake_fd.load()); }

void db_wait_wake_drain() { platform_wake_drain(g_wake_fd.load()); }

void db_waits_leaving() { quiet_state().leaving.store(true); }

QuietWaits::QuietWaits() { quiet_state().rollbacks.fetch_add(1); }
QuietWaits::~QuietWaits() { quiet_state().rollbacks.fetch_sub(1); }

}  // namespace kovra
