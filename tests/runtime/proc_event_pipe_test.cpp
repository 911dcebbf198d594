// Registration with the service over the event pipe, against no service and against a
// listener made here in its place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "engine/runtime/process/rt_event_pipe.h"
#include "engine/runtime/process/rt_proc.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"
#include "tests/support/event_pipe_notify.h"
#include "tests/support/process_state.h"
#include "tests/support/waits.h"

namespace kovra {
namespace {

const std::string& events_path() {
  static const std::string path = rt_proc_run_path("events");
  return path;
}

TEST(EventPipe, WithoutAServiceNothingIsReportedAndNothingWaits) {
  EXPECT_FALSE(test::blocks_during([] {
    EXPECT_EQ(test::event_pipe_notify(int32_t(getpid())), 0);
    rt_event_pipe_report_exit(0);  // no connection: nothing to send
  }));
}

TEST(EventPipe, AStaleSocketFileIsNoService) {
  const int fd = platform_stream_listen(events_path());
  ASSERT_GE(fd, 0);
  platform_socket_close(fd);  // the file stays, nobody listens: a service that died
  EXPECT_EQ(test::event_pipe_notify(int32_t(getpid())), 0);
  platform_socket_remove(events_path());
}

// The service's side: the registration, its answer, then everything up to the end of
// the connection.
TEST(EventPipe, RegistersKeepsTheConnectionAndReportsTheExitCodeLast) {
  const int listener = platform_stream_listen(events_path());
  ASSERT_GE(listener, 0);
  std::vector<EventPipeMessage> received;
  bool ended = false;
  std::thread service([&] {
    const int connection = platform_stream_accept(listener, test::kHangMs);
    if (connection < 0) return;
    EventPipeMessage message{};
    while (platform_stream_recv_all(connection, &message, sizeof message, test::kHangMs) == sizeof message) {
      received.push_back(message);
      if (message.command == pipe_register) {
        const EventPipeMessage answer{pipe_registered, message.value};
        platform_stream_send_all(connection, &answer, sizeof answer);
      }
    }
    char byte;
    ended = platform_stream_recv_all(connection, &byte, 1, 0) == 0;
    platform_socket_close(connection);
  });

  const int32_t pid = int32_t(getpid());
  EXPECT_EQ(test::event_pipe_notify(pid), pipe_registered);
  platform_sleep_ms(100);  // the process lives on: the connection stays open
  rt_event_pipe_report_exit(-1);
  rt_event_pipe_report_exit(5);  // once closed, nothing more goes out
  service.join();
  platform_socket_close(listener);
  platform_socket_remove(events_path());

  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].command, pipe_register);
  EXPECT_EQ(received[0].value, pid);
  EXPECT_EQ(received[1].command, pipe_exit_code);
  EXPECT_EQ(received[1].value, -1);
  EXPECT_TRUE(ended) << "the connection closes after the exit code";
}

TEST(EventPipe, AServiceThatNeverAnswersIsNotWaitedForEndlessly) {
  const int listener = platform_stream_listen(events_path());
  ASSERT_GE(listener, 0);
  const int64_t start = platform_monotonic_ms();
  EXPECT_EQ(test::event_pipe_notify(int32_t(getpid())), 0) << "accepted by the backlog, never answered";
  const int64_t elapsed = platform_monotonic_ms() - start;
  EXPECT_GE(elapsed, 4000);
  EXPECT_LT(elapsed, test::kHangMs);
  rt_event_pipe_report_exit(0);
  platform_socket_close(listener);
  platform_socket_remove(events_path());
}

}  // namespace
}  // namespace kovra
