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

// Until the answer has come (or is known not to come).
constexpr int32_t kAnswerUnknown = -1;

// The watch thread touches only its copy of the descriptor, `done` and `answer`.
struct Watch {
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<int32_t> answer{kAnswerUnknown};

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

// The answer's command word read from the connection; 0 when none came in time.
int32_t read_answer(int connection) {
  EventPipeMessage answer{};
  if (platform_stream_recv_all(connection, &answer, sizeof answer, kAnswerLimitMs) != sizeof answer) return 0;
  return answer.command;
}

// Reads the answer first: a connection that ends before it is a registration the
// service refused (or a service that ended meanwhile), and the process runs unguarded,
// as it would have after waiting for the answer itself. Once answered, the end of the
// connection is the service's end. Allocates nothing: a thread that never allocates
// gets no heap arena of its own.
void watch_connection(int connection, void (*on_lost)()) {
  Watch& w = watch();
  const int32_t answer = read_answer(connection);
  w.answer.store(answer);
  w.answer.notify_all();
  if (answer == 0) return;
  while (!w.done.load()) {
    const int readable = platform_poll_one_readable(connection, -1);
    if (readable < 0) return;
    if (w.done.load()) return;
    if (readable == 0) continue;
    char unexpected[sizeof(EventPipeMessage)];
    // The service sends nothing after its answer: the end of the connection is its end.
    if (platform_stream_recv_some(connection, unexpected, sizeof unexpected) != 0) continue;
    if (!w.done.load()) on_lost();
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
  Watch& w = watch();
  if (!w.thread.joinable()) return g_connection < 0 ? 0 : read_answer(g_connection);
  w.answer.wait(kAnswerUnknown);
  return w.answer.load();
}

void rt_event_pipe_watch(void (*on_lost)()) {
  Watch& w = watch();
  if (g_connection < 0 || w.thread.joinable()) return;
  w.done.store(false);
  w.answer.store(kAnswerUnknown);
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
