#include "engine/runtime/process/rt_proc.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/devices/rt_dev_param.h"
#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/process/rt_hangup_watch.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/process/rt_listener_upcalls.h"
#include "engine/runtime/process/rt_proc_listener.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_terminate.h"
#include "engine/storage/base/db_settings.h"
#include "platform/clock.h"
#include "platform/fd_poll.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/unix_socket.h"

namespace kovra {

namespace {

constexpr int64_t kFrozenStepMs = 100;

std::atomic_ref<int32_t> state_word(ProcessContext& context) { return std::atomic_ref(context.process_state); }
std::atomic_ref<int32_t> acknowledge_word(ProcessContext& context) {
  return std::atomic_ref(context.safe_point_word);
}

// What the listener's thread shares with the main thread's stop, which does not wait for
// the thread to end: the stop marks `stopped` holding `gate`, and the thread acts on an
// event, reads the watched descriptor and runs its end's action only holding `gate` while
// not stopped, so that nothing it does comes after the stop returns. The socket's
// descriptor is closed exactly once: by the thread that sees the stop, or by the stop when
// the thread had ended before it (after ctl_terminate, when the socket stays bound).
struct ListenerShare {
  std::mutex gate;
  bool stopped = false;
  bool ended = false;
};

// The listener thread and its socket, as the main thread starts and stops them.
struct Listener {
  std::thread thread;
  int fd = -1;
  std::string path;
  std::shared_ptr<ListenerShare> share;

  ~Listener() { stop(); }

  void stop() {
    if (fd < 0) return;
    if (thread.joinable()) {
      {
        const std::lock_guard lock(share->gate);
        share->stopped = true;
        if (share->ended) {
          platform_socket_close(fd);
        } else {
          platform_socket_shutdown(fd);  // wakes the thread's receive; it closes the socket
        }
      }
      thread.detach();
      share.reset();
      rt_proc_listener_running().store(false);
    } else {
      platform_socket_close(fd);
    }
    platform_socket_remove(path);
    fd = -1;
  }
};

Listener& listener() {
  static Listener l;
  return l;
}

// What the thread works on, its own copy: besides these it touches only its copy of the
// watch, the running flag (rt_proc_listener_running) and the state word of `context`.
struct ListenerRun {
  int fd = -1;
  ProcessContext* context = nullptr;
  std::shared_ptr<ListenerShare> share;
};

bool act_on(const ListenerRun& l, unsigned char code);

// Acts on one control event, then wakes a wait that blocks on a descriptor, so that the
// safe point sees it at once; false when the event ends the listener or the stop came.
bool act(const ListenerRun& l, unsigned char code) {
  const std::lock_guard lock(l.share->gate);
  if (l.share->stopped) return false;
  const bool go_on = act_on(l, code);
  db_wait_wake();
  return go_on;
}

bool act_on(const ListenerRun& l, unsigned char code) {
  switch (code) {
    case ctl_resume:
      state_word(*l.context).exchange(ps_running);
      return true;
    case ctl_freeze:
      state_word(*l.context).exchange(ps_frozen);
      return true;
    case ctl_terminate:
      state_word(*l.context).exchange(ps_terminate);
      return false;
    case ctl_debug:
      // The debugger's breakpoints go with it; the process still obeys the others.
      rt_debug_clear_breakpoints();
      return true;
    case ctl_request:
      rt_job_info_request(l.context);
      return true;
    default:
      return true;  // not a control event: ignored
  }
}

// True on the listener thread: what it runs for a request (the debugger's evaluation)
// meets safe points while the main thread is parked, and never parks there itself.
thread_local bool t_on_listener = false;

// Acts on a request event and on the events waiting behind it, with one serve for all
// the requests among them, then the others in their order. The events are taken before
// the serve looks, so every request whose event is taken is open by then: a serve
// answers every request open to this process, and a queue of askers' events never
// grows beyond what one serve leaves.
bool act_on_waiting(const ListenerRun& l) {
  std::vector<unsigned char> others;
  unsigned char code = 0;
  while (platform_dgram_recv_waiting(l.fd, &code, 1) == 1)
    if (code != ctl_request) others.push_back(code);
  bool go_on = act(l, ctl_request);
  for (const unsigned char other : others) go_on = go_on && act(l, other);
  return go_on;
}

// Reads what the watched descriptor holds; false once it is at its end.
bool watched_open(int fd) {
  char dropped[64];
  return platform_stream_recv_some(fd, dropped, sizeof dropped) != 0;
}

// Reads the watched descriptor after the poll found it readable and runs the end's
// action at its end; false once the stop came (the descriptor may be closed by now).
bool watch_step(const ListenerRun& l, ListenerWatch& watch) {
  const std::lock_guard lock(l.share->gate);
  if (l.share->stopped) return false;
  if (!watched_open(watch.fd)) {
    watch.fd = -1;
    watch.on_end();
  }
  return true;
}

// Waits for a control event, and meanwhile for the watched descriptor's end; false once
// the socket is shut down (the stop) or unusable.
bool next_event(const ListenerRun& l, ListenerWatch& watch, unsigned char& code) {
  while (watch.fd >= 0) {
    const int ready = platform_poll_two_readable(l.fd, watch.fd, -1);
    if (ready < 0) {
      watch.fd = -1;  // only the socket from now on
      break;
    }
    if ((ready & 2) != 0 && !watch_step(l, watch)) return false;
    if ((ready & 1) != 0) break;
  }
  return platform_dgram_recv(l.fd, &code, 1) == 1;
}

void listen(ListenerRun l, ListenerWatch watch) {
  t_on_listener = true;
  unsigned char code = 0;
  while (next_event(l, watch, code) && (code == ctl_request ? act_on_waiting(l) : act(l, code))) {
  }
  const std::lock_guard lock(l.share->gate);
  l.share->ended = true;
  if (l.share->stopped) {
    platform_socket_close(l.fd);
  } else {
    rt_proc_listener_running().store(false);
  }
}

// The record the signal handlers write before the process has its own (its ProcessContext,
// which goes at the end of the M work), and the interrupt flag.
std::atomic<ProcessContext*> g_signal_local{nullptr};
std::atomic<bool>* g_interrupt = nullptr;

void on_interrupt() {
  if (g_interrupt) g_interrupt->store(true);
  db_wait_wake();
}

void on_terminate() {
  ProcessContext* context = g_process_context;
  if (context == nullptr) context = g_signal_local.load();
  if (context != nullptr) state_word(*context).exchange(ps_terminate);
  db_wait_wake();
}

void no_frozen_step() {}

}  // namespace

Upcall<void()> rt_proc_frozen_step{"proc_frozen_step", no_frozen_step};

void rt_proc_open_listener() {
  Listener& l = listener();
  if (l.fd >= 0) return;
  l.path = rt_proc_control_path(platform_process_id());
  if (l.path.empty()) return;
  l.fd = platform_dgram_bind(l.path);
}

void rt_proc_start_listener(ListenerWatch watch) {
  Listener& l = listener();
  rt_proc_open_listener();
  if (l.fd < 0 || l.thread.joinable()) return;
  l.share = std::make_shared<ListenerShare>();
  rt_proc_listener_running().store(true);
  l.thread = std::thread(listen, ListenerRun{l.fd, &rt_name_utils_context(), l.share}, watch);
}

void rt_proc_stop_listener() { listener().stop(); }

void rt_proc_terminate_self() { rt_proc_signal(platform_process_id(), ctl_terminate); }

namespace {
bool terminating = false;  // main thread only
}  // namespace

bool rt_proc_terminating() { return terminating; }

void rt_proc_safe_point() {
  if (t_on_listener) return;
  ProcessContext& context = rt_name_utils_context();
  for (;;) {
    switch (state_word(context).load()) {
      case ps_running:
        acknowledge_word(context).exchange(0);
        return;
      case ps_frozen:
        // A process parked with a slot would hold up whoever froze it and then needs
        // the slot: the freeze stays pending until a safe point where it holds none.
        if (mutex_holds_any()) return;
        acknowledge_word(context).exchange(ps_frozen);
        platform_sleep_ms(kFrozenStepMs);
        rt_proc_frozen_step();
        break;
      case ps_terminate:
        state_word(context).exchange(ps_running);
        acknowledge_word(context).exchange(ps_terminate);
        terminating = true;
        rt_hangup_watch_note_end();
        rt_raise_terminate();
      default:
        state_word(context).exchange(ps_running);
        acknowledge_word(context).exchange(0);
        return;
    }
  }
}

void rt_proc_set_state(int32_t value) { state_word(rt_name_utils_context()).exchange(value); }

void rt_hang(const Value* seconds) {
  const int64_t ms = rt_dev_timeout_ms(seconds);
  if (ms <= 0) return;
  const int64_t start = platform_monotonic_ms();
  const int64_t deadline = ms > std::numeric_limits<int64_t>::max() - start ? std::numeric_limits<int64_t>::max()
                                                                             : start + ms;
  const int64_t step = std::max<int64_t>(1, settings_spin_timeout());
  for (int64_t now = start; now < deadline; now = platform_monotonic_ms()) {
    platform_sleep_ms(std::min(step, deadline - now));
    db_wait_checks();
  }
}

void rt_job_terminate(int32_t pid) {
  if (pid == platform_process_id()) rt_raise_mcode(22, ek_job, "rt_job", 137);
  if (!rt_job_exists(pid)) rt_raise_mcode(23, ek_job, "rt_job", 155);
  rt_proc_signal(pid, ctl_terminate);
}

void rt_proc_install_signal_handlers() {
  db_wait_wake_setup();
  g_interrupt = &interrupt_flag();
  g_signal_local.store(&rt_name_utils_local_context());
  rt_name_utils_context();  // a process that holds the block has its record from now on
  platform_signals_install(on_interrupt, on_terminate);
}

}  // namespace kovra
