// The pipes to a child: the end this process keeps never blocks, a closed reader gives
// EPIPE (no SIGPIPE ends the test), a closed writer the end of data.
#include "platform/pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace kovra {
namespace {

TEST(Pipes, KeptWriteEndFillsThenReportsTheReaderGone) {
  PipeEnds pipe;
  ASSERT_TRUE(platform_pipe_open(pipe, PipeSide::write));
  EXPECT_NE(fcntl(pipe.write_fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fcntl(pipe.read_fd, F_GETFL) & O_NONBLOCK, 0) << "the child's end blocks";
  EXPECT_NE(fcntl(pipe.read_fd, F_GETFD) & FD_CLOEXEC, 0);

  const std::string block(1 << 20, 'x');  // more than any pipe holds
  std::size_t written = 0;
  EXPECT_EQ(platform_pipe_write(pipe.write_fd, block.data(), block.size(), written), PipeIo::done);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, block.size()) << "a full pipe takes only part";
  EXPECT_EQ(platform_pipe_write(pipe.write_fd, block.data(), block.size(), written), PipeIo::waiting);
  EXPECT_EQ(written, 0u);

  platform_fd_close(pipe.read_fd);
  EXPECT_EQ(pipe.read_fd, -1);
  EXPECT_EQ(platform_pipe_write(pipe.write_fd, "y", 1, written), PipeIo::gone);
  platform_fd_close(pipe.write_fd);
}

TEST(Pipes, KeptReadEndWaitsReadsAndSeesTheEnd) {
  PipeEnds pipe;
  ASSERT_TRUE(platform_pipe_open(pipe, PipeSide::read));
  char byte = 0;
  std::size_t got = 0;
  const struct {
    const char* written;  // null: the writer closes
    PipeIo io;
    std::size_t got;
  } steps[] = {
      {"", PipeIo::waiting, 0},
      {"1", PipeIo::done, 1},
      {"", PipeIo::waiting, 0},
      {nullptr, PipeIo::gone, 0},
  };
  for (const auto& step : steps) {
    if (step.written == nullptr) {
      platform_fd_close(pipe.write_fd);
    } else if (*step.written != '\0') {
      ASSERT_EQ(write(pipe.write_fd, step.written, 1), 1);
    }
    EXPECT_EQ(platform_pipe_read(pipe.read_fd, &byte, 1, got), step.io) << (step.written ? step.written : "closed");
    EXPECT_EQ(got, step.got);
  }
  EXPECT_EQ(byte, '1');
  platform_fd_close(pipe.read_fd);
}

}  // namespace
}  // namespace kovra
