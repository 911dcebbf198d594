#include "engine/runtime/process/rt_event_pipe.h"

#include <atomic>

#include "engine/runtime/process/rt_proc.h"
#include "platform/unix_socket.h"

namespace kovra {

namespace {

// A service that accepted the connection answers at once; one that does not is not
// waited for longer than this, and the process runs unguarded as far as it knows.
constexpr int64_t kAnswerLimitMs = 5000;

int g_connection = -1;
std::atomic<bool> g_reported{false};  // the exit code is on its way: the end that follows is ours
void (*g_on_lost)() = nullptr;

void lost_unless_reported() {
  if (!g_reported.load()) g_on_lost();
}

}  // namespace

bool rt_event_pipe_register(int32_t pid) {
  if (g_connection < 0) {
    const std::string path = rt_proc_run_path("events");
    if (path.empty()) return false;
    g_connection = platform_stream_connect(path);
    if (g_connection < 0) return false;
    g_reported.store(false);
  }
  const EventPipeMessage message{pipe_register, pid};
  return platform_stream_send_all(g_connection, &message, sizeof message);
}

int32_t rt_event_pipe_answer() {
  EventPipeMessage answer{};
  if (platform_stream_recv_all(g_connection, &answer, sizeof answer, kAnswerLimitMs) != sizeof answer) return 0;
  return answer.command;
}

ListenerWatch rt_event_pipe_watch(void (*on_lost)()) {
  if (g_connection < 0) return {};
  g_on_lost = on_lost;
  return {g_connection, lost_unless_reported};
}

void rt_event_pipe_report_exit(int32_t code) {
  if (g_connection < 0) return;
  g_reported.store(true);  // the service closes the connection once it has the code
  const EventPipeMessage message{pipe_exit_code, code};
  platform_stream_send_all(g_connection, &message, sizeof message);
  platform_socket_close(g_connection);
  g_connection = -1;
}

}  // namespace kovra
