#include "engine/runtime/process/rt_event_pipe.h"

#include <atomic>
#include <thread>

#include "engine/runtime/process/rt_proc.h"
#include "platform/fd_poll.h"
#include "platform/unix_socket.h"

namespace kovra {

namespace {

// A service that accepted the connection answers at once; one that does not is not
// waited for longer than this, and the process runs unguarded as far as it knows.
constexpr int64_t kAnswerLimitMs = 5000;

int g_connection = -1;

// The watch thread touches only its copy of the descriptor and `done`.
struct Watch {
  std::thread thread;
  std::atomic<bool> done{false};

  ~Watch() { end(g_connection); }

  // Wakes the thread's wait by shutting the connection down; the caller closes it.
  void end(int connection) {
    if (!thread.joinable()) return;
    done.store(true);
    platform_socket_shutdown(connection);
    thread.join();
  }
};

Watch& watch() {
  static Watch w;
  return w;
}

// Allocates nothing: a thread that never allocates gets no heap arena of its own.
void watch_connection(int connection, void (*on_lost)()) {
  std::atomic<bool>& done = watch().done;
  while (!done.load()) {
    const int readable = platform_poll_one_readable(connection, -1);
    if (readable < 0) return;
    if (done.load()) return;
    if (readable == 0) continue;
    char unexpected[sizeof(EventPipeMessage)];
    // The service sends nothing after its answer: the end of the connection is its end.
    if (platform_stream_recv_some(connection, unexpected, sizeof unexpected) != 0) continue;
    if (!done.load()) on_lost();
    return;
  }
}

}  // namespace

bool rt_event_pipe_register(int32_t pid) {
  if (g_connection < 0) {
    const std::string path = rt_proc_run_path("events");
    if (path.empty()) return false;
    g_connection = platform_stream_connect(path);
    if (g_connection < 0) return false;
  }
  const EventPipeMessage message{pipe_register, pid};
  return platform_stream_send_all(g_connection, &message, sizeof message);
}

int32_t rt_event_pipe_answer() {
  EventPipeMessage answer{};
  if (platform_stream_recv_all(g_connection, &answer, sizeof answer, kAnswerLimitMs) != sizeof answer) return 0;
  return answer.command;
}

void rt_event_pipe_watch(void (*on_lost)()) {
  Watch& w = watch();
  if (g_connection < 0 || w.thread.joinable()) return;
  w.thread = std::thread(watch_connection, g_connection, on_lost);
}

void rt_event_pipe_report_exit(int32_t code) {
  if (g_connection < 0) return;
  watch().done.store(true);  // the service closes the connection once it has the code
  const EventPipeMessage message{pipe_exit_code, code};
  platform_stream_send_all(g_connection, &message, sizeof message);
  watch().end(g_connection);
  platform_socket_close(g_connection);
  g_connection = -1;
}

}  // namespace kovra
