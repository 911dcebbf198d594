#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/test_installation.h"

namespace kovra {
namespace {

std::string path_of(const char* name) { return test::test_installation().home + name; }

TEST(FileIo, DescriptorsAreCloseOnExecAndCreationIsExclusive) {
  int error = 0;
  const ScopedFile made(platform_file_create(path_of("io.dat"), error));
  ASSERT_GE(made.fd(), 0);
  const ScopedFile again(platform_file_create(path_of("io.dat"), error));
  EXPECT_EQ(again.fd(), -1);
  EXPECT_EQ(error, EEXIST);
  const ScopedFile reader(platform_file_open(path_of("io.dat"), FileAccess::read_only, error));
  ASSERT_GE(reader.fd(), 0);
  for (const int fd : {made.fd(), reader.fd()}) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  const ScopedFile missing(platform_file_open(path_of("none.dat"), FileAccess::read_write, error));
  EXPECT_EQ(missing.fd(), -1);
  EXPECT_EQ(error, ENOENT);
}

TEST(FileIo, WholeTransfersAndTheirFailures) {
  int error = 0;
  const ScopedFile file(platform_file_create(path_of("io.dat"), error));
  ASSERT_TRUE(platform_file_write_at(file.fd(), 4, "abcdef", 6, error));
  uint64_t size = 0;
  ASSERT_TRUE(platform_file_size(file.fd(), size, error));
  EXPECT_EQ(size, 10u);
  char buffer[10] = {};
  ASSERT_TRUE(platform_file_read_at(file.fd(), 0, buffer, 10, error));
  EXPECT_EQ(std::string(buffer, 10), std::string("\0\0\0\0abcdef", 10));
  EXPECT_FALSE(platform_file_read_at(file.fd(), 6, buffer, 5, error)) << "the file ends first";
  EXPECT_EQ(error, ENODATA);

  // Short system writes are repeated; an injected failure stops at exactly its byte.
  platform_file_inject_write_fault({.fail_after = -1, .error = EIO, .chunk = 3});
  EXPECT_TRUE(platform_file_write_at(file.fd(), 0, "0123456789", 10, error));
  platform_file_inject_write_fault({.fail_after = 4, .error = ENOSPC, .chunk = 0});
  EXPECT_FALSE(platform_file_write_at(file.fd(), 10, "XXXXXXXX", 8, error));
  EXPECT_EQ(error, ENOSPC);
  platform_file_clear_write_fault();
  ASSERT_TRUE(platform_file_size(file.fd(), size, error));
  EXPECT_EQ(size, 14u);
  ASSERT_TRUE(platform_file_read_at(file.fd(), 0, buffer, 10, error));
  EXPECT_EQ(std::string(buffer, 10), "0123456789");

  ASSERT_TRUE(platform_file_resize(file.fd(), 3, error));
  ASSERT_TRUE(platform_file_sync(file.fd(), error));
  ASSERT_TRUE(platform_file_size(file.fd(), size, error));
  EXPECT_EQ(size, 3u);
  EXPECT_TRUE(platform_file_remove(path_of("io.dat"), error));
  EXPECT_FALSE(platform_file_remove(path_of("io.dat"), error));
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace kovra
