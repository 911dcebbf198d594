/*
 * Checks the platform's file calls against real files in the test installation's home folder:
 * creating, opening, reading and writing at an offset, appending, resizing, removing and making
 * folders. Failures are expected as a false result or a descriptor of -1, with the errno value
 * left in the error argument. Write faults are injected through HeldWriteFault objects, each
 * confined to its own block so that the calls after it run normally.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/file_faults.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

// Joins without adding a separator, so home has to end in "/".
std::string path_of(const char* name) { return test::test_installation().home + name; }

TEST(FileIo, DescriptorsAreCloseOnExecAndCreationIsExclusive) {
  int error = 0;
  const ScopedFile made(platform_file_create(path_of("io.dat"), error));
  ASSERT_GE(made.fd(), 0);
  // The name is taken by now, so creation must fail with EEXIST instead of opening the existing
  // file.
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
  // Writing 6 bytes at offset 4 of an empty file leaves a gap that reads as four zero bytes, so
  // the size becomes 10.
  ASSERT_TRUE(platform_file_write_at(file.fd(), 4, "abcdef", 6, error));
  uint64_t size = 0;
  ASSERT_TRUE(platform_file_size(file.fd(), size, error));
  EXPECT_EQ(size, 10u);
  char buffer[10] = {};
  ASSERT_TRUE(platform_file_read_at(file.fd(), 0, buffer, 10, error));
  // The explicit length of 10 is needed because the text starts with NUL bytes, which would
  // otherwise end it at once.
  EXPECT_EQ(std::string(buffer, 10), std::string("\0\0\0\0abcdef", 10));
  // Only 4 bytes remain after offset 6, so asking for 5 is a failure and not a short read.
  EXPECT_FALSE(platform_file_read_at(file.fd(), 6, buffer, 5, error)) << "the file ends first";
  EXPECT_EQ(error, ENODATA);

  // Short system writes are repeated; an injected failure stops at exactly its byte.
  {
    // With at most 3 bytes a write, the 10 bytes need four rounds: 3, 3, 3 and 1.
    const test::HeldWriteFault fault({.fail_after = -1, .error = EIO, .chunk = 3});
    EXPECT_TRUE(platform_file_write_at(file.fd(), 0, "0123456789", 10, error));
  }
  {
    // Four of the eight bytes land before the failure, so the file grows from 10 to 14, as the
    // size check below expects.
    const test::HeldWriteFault fault({.fail_after = 4, .error = ENOSPC, .chunk = 0});
    EXPECT_FALSE(platform_file_write_at(file.fd(), 10, "XXXXXXXX", 8, error));
    EXPECT_EQ(error, ENOSPC);
  }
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

TEST(FileIo, SizesPast32BitsAndCallsOnBadDescriptors) {
  int error = 0;
  const ScopedFile file(platform_file_create(path_of("sized.dat"), error));
  ASSERT_GE(file.fd(), 0);
  // The cast comes before the shift because 5 << 30 overflows an int. Cut to 32 bits, these 5 GiB
  // would read as 1 GiB.
  const uint64_t big = uint64_t(5) << 30;  // sparse: it costs no space
  for (const uint64_t wanted : {big, uint64_t(10), uint64_t(0)}) {
    // Starts at 1, which is none of the wanted sizes, so a call that leaves it unwritten is
    // noticed, even for 0.
    uint64_t size = 1;
    ASSERT_TRUE(platform_file_resize(file.fd(), wanted, error));
    ASSERT_TRUE(platform_file_size(file.fd(), size, error));
    EXPECT_EQ(size, wanted);
  }

  // No descriptor at all, and one only for reading where a write is asked.
  const ScopedFile reader(platform_file_open(path_of("sized.dat"), FileAccess::read_only, error));
  ASSERT_GE(reader.fd(), 0);
  char byte = 0;
  uint64_t size = 0;
  for (const int fd : {-1, reader.fd()}) {
    SCOPED_TRACE(fd);
    // Reset before each call, so that an EBADF left by the previous one cannot pass for this
    // one's.
    error = 0;
    EXPECT_FALSE(platform_file_write_at(fd, 0, "abc", 3, error));
    EXPECT_EQ(error, EBADF);
    error = 0;
    EXPECT_FALSE(platform_file_append(fd, "abc", 3, error));
    EXPECT_EQ(error, EBADF);
  }
  error = 0;
  EXPECT_FALSE(platform_file_read_at(-1, 0, &byte, 1, error));
  EXPECT_EQ(error, EBADF);
  error = 0;
  EXPECT_FALSE(platform_file_size(-1, size, error));
  EXPECT_EQ(error, EBADF);
  // The same read-only descriptor refused three bytes above; a write of no bytes succeeds on it.
  EXPECT_TRUE(platform_file_write_at(reader.fd(), 0, "", 0, error)) << "nothing to write";
  EXPECT_TRUE(platform_file_remove(path_of("sized.dat"), error));
}

TEST(FileIo, AppendsGoToTheEndWhoeverWroteLast) {
  const std::string path = path_of("append.log");
  int error = 0;
  const ScopedFile first(platform_file_open_append(path, error));  // made when missing
  ASSERT_GE(first.fd(), 0) << error;
  const ScopedFile second(platform_file_open_append(path, error));
  ASSERT_GE(second.fd(), 0) << error;
  struct stat st {};
  ASSERT_EQ(fstat(first.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const int fd : {first.fd(), second.fd()}) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;

  EXPECT_TRUE(platform_file_append(first.fd(), "one\n", 4, error));
  // The second descriptor was opened while the file was empty. Writing from a position of its own
  // it would overwrite "one"; appending must put the text after it.
  EXPECT_TRUE(platform_file_append(second.fd(), "two\n", 4, error));
  // The test seam for data-file writes leaves appends (the log's) alone.
  {
    // A limit of 0 bytes would fail a data-file write at once, so the success of this append shows
    // that it does not pass through the seam.
    const test::HeldWriteFault fault({.fail_after = 0, .error = EIO, .chunk = 1});
    EXPECT_TRUE(platform_file_append(first.fd(), "three\n", 6, error));
  }
  EXPECT_EQ(test::read_file(path), "one\ntwo\nthree\n");
  EXPECT_TRUE(platform_file_remove(path, error));

  // Opening for append makes a missing file but not a missing folder.
  EXPECT_EQ(platform_file_open_append(path_of("none/x.log"), error), -1);
  EXPECT_EQ(error, ENOENT);
}

TEST(FileIo, ExistsOnlyForFilesThatAreNotFolders) {
  test::write_home_file("present.dat", "");
  EXPECT_TRUE(platform_file_exists(path_of("present.dat")));
  // The home folder exists, so the answer is false because of its kind, not its absence.
  EXPECT_FALSE(platform_file_exists(test::test_installation().home));
  EXPECT_FALSE(platform_file_exists(path_of("missing.dat")));
  EXPECT_FALSE(platform_file_exists(""));
  std::filesystem::remove(path_of("present.dat"));
}

TEST(FileIo, FoldersOfAPathAreMadeLevelByLevel) {
  const std::string root = path_of("made/");
  int error = 0;
  // The doubled "/" counts as one separator, and the part after the last "/" is taken as a file
  // name and not made.
  ASSERT_TRUE(platform_file_make_folders(root + "a/b//c/data.db", error)) << error;
  // The empty entry stands for the root itself, which the same call had to make, with the same
  // 0700 mode.
  for (const char* folder : {"", "a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(stat((root + folder).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(root + "a/b/c/data.db")) << "only the folders";

  // Levels that exist are fine; a trailing '/' makes the last part a folder too.
  EXPECT_TRUE(platform_file_make_folders(root + "a/b/c/d/", error));
  EXPECT_TRUE(std::filesystem::is_directory(root + "a/b/c/d"));
  EXPECT_TRUE(platform_file_make_folders("data.db", error)) << "no folder part";

  // A file where a folder should be.
  test::write_home_file("made/plain", "x");
  // The plain file stands once in the middle of the folder part and once as its last level; both
  // must give ENOTDIR.
  for (const char* below : {"plain/sub/x", "plain/x"}) {
    SCOPED_TRACE(below);
    error = 0;
    EXPECT_FALSE(platform_file_make_folders(root + below, error));
    EXPECT_EQ(error, ENOTDIR);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kovra
