#include "service/svc_events.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/storage/shared/db_event_pipe.h"
#include "platform/clock.h"
#include "platform/fd_poll.h"
#include "platform/process.h"
#include "platform/unix_socket.h"
#include "service/svc_guard.h"
#include "service/svc_log.h"
#include "service/svc_state.h"

namespace kovra {

namespace {

// How often the loop looks at processes watched without a pidfd and at clients that
// have not registered yet; with none, it sleeps until a descriptor or the stop wakes it.
constexpr int64_t kSliceMs = 100;
// A client that has not registered within this is dropped: it holds a descriptor.
constexpr int64_t kRegisterLimitMs = 10000;

struct Client {
  int fd = -1;
  int32_t pid = 0;  // 0 until registered
  int pidfd = -1;   // -1 also when the kernel gave none: the liveness lock stands in
  int64_t connected_at = 0;
  unsigned char message[sizeof(EventPipeMessage)] = {};
  size_t filled = 0;
};

// A registered process whose end needs its clean-up, once it is gone.
struct Ending {
  int32_t pid;
  int pidfd;
};

struct Listener {
  std::thread thread;
  std::atomic<bool> stopping{false};
  int listen_fd = -1;
  int wake_fd = -1;  // signalled by the service's stop and by svc_events_stop
  std::string path;
  std::string run_folder;
  std::mutex mutex;             // the clients, for svc_events_guarded
  std::vector<Client> clients;  // changed by the loop thread only, under mutex
  std::vector<Ending> endings;  // loop thread only
};

std::unique_ptr<Listener> g_listener;  // the service's control thread only

void close_client(Client& c) {
  platform_socket_close(c.fd);
  c.fd = -1;
}

// The connection of a registered process is over without a clean exit: it is watched
// until it is gone.
void watch_end(Listener& l, Client& c) {
  l.endings.push_back(Ending{c.pid, c.pidfd});
  c.pidfd = -1;
  close_client(c);
}

void register_client(Client& c, int32_t pid) {
  const pid_t peer = platform_socket_peer_pid(c.fd);
  if (pid <= 0 || peer != pid) {
    svc_log("Event socket: registration of process %d refused, the sender is process %d.", pid, int(peer));
    close_client(c);
    return;
  }
  // Taken while the process surely lives: it takes no job entry before the answer.
  c.pidfd = platform_pidfd_open(pid);
  c.pid = pid;
  const EventPipeMessage answer{pipe_registered, pid};
  platform_stream_send_all(c.fd, &answer, sizeof answer);  // a client gone already reads as its end
}

// Reads what the client sent; acts on each whole message.
void serve(Listener& l, Client& c) {
  for (;;) {
    const ssize_t n = platform_stream_recv_some(c.fd, c.message + c.filled, sizeof c.message - c.filled);
    if (n < 0) return;
    if (n == 0) {
      if (c.pid != 0) {
        watch_end(l, c);
      } else {
        close_client(c);
      }
      return;
    }
    c.filled += size_t(n);
    if (c.filled < sizeof c.message) continue;
    c.filled = 0;
    EventPipeMessage message;
    std::memcpy(&message, c.message, sizeof message);
    if (c.pid == 0 && message.command == pipe_register) {
      register_client(c, message.value);
      if (c.fd < 0) return;
    } else if (c.pid != 0 && message.command == pipe_exit_code) {
      if (message.value != 0) {
        watch_end(l, c);
        return;
      }
      platform_pidfd_close(c.pidfd);
      c.pidfd = -1;
      close_client(c);
      return;
    } else {
      svc_log("Event socket: unknown command %d, client dropped.", int(message.command));
      if (c.pid == 0) {
        close_client(c);
      } else {
        watch_end(l, c);  // still guarded, through its pidfd
      }
      return;
    }
  }
}

bool gone(const Listener& l, const Ending& e, bool pidfd_ready) {
  if (e.pidfd >= 0) return pidfd_ready;
  return !platform_process_alive(l.run_folder, e.pid);
}

void accept_all(Listener& l) {
  for (;;) {
    const int fd = platform_stream_accept(l.listen_fd, 0);
    if (fd < 0) return;
    const std::lock_guard<std::mutex> lock(l.mutex);
    l.clients.push_back(Client{.fd = fd, .connected_at = platform_monotonic_ms()});
  }
}

void forget_closed(Listener& l) {
  const int64_t now = platform_monotonic_ms();
  const std::lock_guard<std::mutex> lock(l.mutex);
  std::erase_if(l.clients, [&](Client& c) {
    if (c.fd >= 0 && c.pid == 0 && now - c.connected_at > kRegisterLimitMs) close_client(c);
    return c.fd < 0;
  });
}

// Whether something needs a look in time rather than on a descriptor.
bool looks_due(const Listener& l) {
  if (l.wake_fd < 0) return true;
  for (const Client& c : l.clients)
    if (c.pid == 0) return true;
  for (const Ending& e : l.endings)
    if (e.pidfd < 0) return true;
  return false;
}

void run(Listener* listener) {
  Listener& l = *listener;
  std::vector<int> fds;
  std::vector<uint8_t> ready;
  while (!l.stopping.load() && !svc_stop_signal().raised()) {
    fds.assign(1, l.listen_fd);
    for (const Client& c : l.clients) fds.push_back(c.fd);
    for (const Ending& e : l.endings) fds.push_back(e.pidfd);
    if (l.wake_fd >= 0) fds.push_back(l.wake_fd);  // last: drained, not served
    if (platform_poll_readable(fds, ready, looks_due(l) ? kSliceMs : -1) < 0) platform_sleep_ms(kSliceMs);
    ready.resize(fds.size(), 0);
    const size_t clients = l.clients.size();
    const size_t endings = l.endings.size();
    {
      const std::lock_guard<std::mutex> lock(l.mutex);
      for (size_t i = 0; i < clients; ++i)
        if (ready[1 + i]) serve(l, l.clients[i]);
    }
    // Endings added by serve above are looked at in the next round.
    for (size_t i = endings; i-- > 0;) {
      const Ending e = l.endings[i];
      if (!gone(l, e, ready[1 + clients + i])) continue;
      l.endings.erase(l.endings.begin() + ptrdiff_t(i));
      platform_pidfd_close(e.pidfd);
      svc_log("Run guard process for %d.", e.pid);
      svc_guard_clear_async(e.pid);
    }
    forget_closed(l);
    if (ready[0]) accept_all(l);
  }
  // Engines that start during the stop learn at once that nobody guards them, instead
  // of waiting for an answer.
  platform_socket_close(l.listen_fd);
  l.listen_fd = -1;
  platform_socket_remove(l.path);
}

void release(Listener& l) {
  if (l.wake_fd >= 0) {
    svc_stop_signal().forget_wake(l.wake_fd);
    platform_socket_close(l.wake_fd);
  }
  for (Client& c : l.clients) {
    close_client(c);
    platform_pidfd_close(c.pidfd);
  }
  for (const Ending& e : l.endings) platform_pidfd_close(e.pidfd);
  platform_socket_close(l.listen_fd);
  platform_socket_remove(l.path);
}

}  // namespace

bool svc_events_start() {
  if (g_listener) return true;
  auto l = std::make_unique<Listener>();
  l->run_folder = svc_run_folder();
  if (l->run_folder.empty()) {
    svc_log("Event socket cannot listen: no run folder.");
    return false;
  }
  l->path = l->run_folder + "/events";
  l->listen_fd = platform_stream_listen(l->path);
  if (l->listen_fd < 0) {
    svc_log("Event socket cannot listen on %s.", l->path.c_str());
    return false;
  }
  l->wake_fd = platform_wake_open();
  if (l->wake_fd >= 0) svc_stop_signal().wake_on_raise(l->wake_fd);
  l->thread = std::thread(run, l.get());
  g_listener = std::move(l);
  return true;
}

void svc_events_stop() {
  if (!g_listener) return;
  g_listener->stopping.store(true);
  if (g_listener->wake_fd >= 0) platform_wake_signal(g_listener->wake_fd);
  g_listener->thread.join();
  release(*g_listener);
  g_listener.reset();
  svc_guard_join();
}

std::vector<int32_t> svc_events_guarded() {
  std::vector<int32_t> pids;
  if (!g_listener) return pids;
  const std::lock_guard<std::mutex> lock(g_listener->mutex);
  for (const Client& c : g_listener->clients)
    if (c.fd >= 0 && c.pid != 0) pids.push_back(c.pid);
  return pids;
}

}  // namespace kovra
