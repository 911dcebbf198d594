#include "engine/runtime/rt_event_pipe.h"

#include "engine/runtime/rt_proc.h"
#include "platform/unix_socket.h"

namespace kovra {

namespace {

// A service that accepted the connection answers at once; one that does not is not
// waited for longer than this, and the process runs unguarded as far as it knows.
constexpr int64_t kAnswerLimitMs = 5000;

int g_connection = -1;

}  // namespace

int32_t rt_event_pipe_notify(int32_t pid) {
  if (g_connection < 0) {
    const std::string path = rt_proc_run_path("events");
    if (path.empty()) return 0;
    g_connection = platform_stream_connect(path);
    if (g_connection < 0) return 0;
  }
  const EventPipeMessage message{pipe_register, pid};
  if (!platform_stream_send_all(g_connection, &message, sizeof message)) return 0;
  EventPipeMessage answer{};
  if (platform_stream_recv_all(g_connection, &answer, sizeof answer, kAnswerLimitMs) != sizeof answer) return 0;
  return answer.command;
}

void rt_event_pipe_report_exit(int32_t code) {
  if (g_connection < 0) return;
  const EventPipeMessage message{pipe_exit_code, code};
  platform_stream_send_all(g_connection, &message, sizeof message);
  platform_socket_close(g_connection);
  g_connection = -1;
}

}  // namespace kovra
