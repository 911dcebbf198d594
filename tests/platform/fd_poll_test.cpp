#include "platform/fd_poll.h"

#include <gtest/gtest.h>

#include "platform/unix_socket.h"

namespace kovra {
namespace {

// Two descriptors' wait: nothing there until the time-out, then each readable once bytes
// arrive on it, and readable at the end of its connection (where a watcher learns its peer
// died), each told apart from the other; a negative descriptor is never ready.
TEST(FdPoll, TwoDescriptorsEachReadableOnBytesAndAtTheEnd) {
  int one = -1, other = -1, two = -1, its_peer = -1;
  ASSERT_TRUE(platform_socket_pair(one, other));
  ASSERT_TRUE(platform_socket_pair(two, its_peer));
  EXPECT_EQ(platform_poll_two_readable(one, two, 20), 0) << "nothing sent yet";

  const char byte = 'x';
  ASSERT_TRUE(platform_stream_send_all(other, &byte, 1));
  EXPECT_EQ(platform_poll_two_readable(one, two, -1), 1);
  EXPECT_EQ(platform_poll_two_readable(two, one, -1), 2) << "the bit follows the descriptor's place";
  char got = 0;
  ASSERT_EQ(platform_stream_recv_some(one, &got, 1), 1);
  EXPECT_EQ(got, 'x');
  EXPECT_EQ(platform_poll_two_readable(one, two, 0), 0) << "the byte was taken";

  ASSERT_TRUE(platform_stream_send_all(its_peer, &byte, 1));
  ASSERT_TRUE(platform_stream_send_all(other, &byte, 1));
  EXPECT_EQ(platform_poll_two_readable(one, two, -1), 3) << "both at once";
  ASSERT_EQ(platform_stream_recv_some(one, &got, 1), 1);
  ASSERT_EQ(platform_stream_recv_some(two, &got, 1), 1);

  platform_socket_close(its_peer);
  EXPECT_EQ(platform_poll_two_readable(one, two, -1), 2) << "the end of the connection wakes the wait";
  EXPECT_EQ(platform_stream_recv_some(two, &got, 1), 0);
  platform_socket_close(two);
  platform_socket_close(other);
  EXPECT_EQ(platform_poll_two_readable(one, -1, -1), 1) << "one descriptor alone, at its end";
  EXPECT_EQ(platform_stream_recv_some(one, &got, 1), 0);
  platform_socket_close(one);
  EXPECT_EQ(platform_poll_two_readable(-1, -1, 0), 0) << "a negative descriptor is never ready";
}

}  // namespace
}  // namespace kovra
