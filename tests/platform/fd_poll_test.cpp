#include "platform/fd_poll.h"

#include <gtest/gtest.h>

#include "platform/unix_socket.h"

namespace kovra {
namespace {

// One descriptor's wait: nothing there until the time-out, then readable once bytes
// arrive, and readable at the end of the connection (where a watcher learns its peer died).
TEST(FdPoll, OneDescriptorReadableOnBytesAndAtTheEnd) {
  int one = -1, other = -1;
  ASSERT_TRUE(platform_socket_pair(one, other));
  EXPECT_EQ(platform_poll_one_readable(one, 20), 0) << "nothing sent yet";

  const char byte = 'x';
  ASSERT_TRUE(platform_stream_send_all(other, &byte, 1));
  EXPECT_EQ(platform_poll_one_readable(one, -1), 1);
  char got = 0;
  ASSERT_EQ(platform_stream_recv_some(one, &got, 1), 1);
  EXPECT_EQ(got, 'x');
  EXPECT_EQ(platform_poll_one_readable(one, 0), 0) << "the byte was taken";

  platform_socket_close(other);
  EXPECT_EQ(platform_poll_one_readable(one, -1), 1) << "the end of the connection wakes the wait";
  EXPECT_EQ(platform_stream_recv_some(one, &got, 1), 0);
  platform_socket_close(one);
  EXPECT_EQ(platform_poll_one_readable(-1, 0), 0) << "a negative descriptor is never ready";
}

}  // namespace
}  // namespace kovra
