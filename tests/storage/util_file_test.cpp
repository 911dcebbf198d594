/*
 * Checks the storage file helpers against a real file system and real pipes: creating folders,
 * testing existence, sizes, whole reads and writes, and error texts. Each file test gets its own
 * temporary folder from the fixture, fills it with a known byte pattern, and compares both results
 * and error codes. Descriptors recorded in the fixture are closed after the test, before the
 * folder is deleted. The two pipe tests use a second thread, so that a read meets short pieces or
 * a signal at a controlled moment.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/db_util_file.h"
#include "tests/support/process_state.h"
#include "tests/support/waits.h"

namespace kovra {
namespace {

class UtilFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array rather than a
    // pointer to a literal.
    char pattern[] = "/tmp/kovra-util-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    for (const int fd : fds_) close(fd);
    std::filesystem::remove_all(folder_);
  }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  // Successful descriptors are owned by the fixture, so a test must not close them itself. A
  // failed open returns -1 and is not recorded. The 0600 mode counts only when the flags include
  // O_CREAT.
  int open_file(const std::string& name, int flags) {
    const int fd = open(path(name).c_str(), flags | O_CLOEXEC, 0600);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  // A file of `size` bytes whose byte i is i % 251, so that misplaced pieces show.
  std::vector<char> make_file(const std::string& name, size_t size) {
    std::vector<char> data(size);
    // 251 does not divide a power of two, so a piece shifted by 1 MB cannot match: 1048576 % 251
    // is 149, and every byte would be off by that step.
    for (size_t i = 0; i < size; ++i) data[i] = char(i % 251);
    const int fd = open_file(name, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(util_write_file(fd, data.size(), data.data()));
    return data;
  }

  std::string folder_;
  std::vector<int> fds_;
};

// Follows symbolic links, as stat does. `mode` gets the permission bits without the file type, and
// stays untouched when the result is false.
bool is_folder(const std::string& path, mode_t* mode = nullptr) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (mode != nullptr) *mode = info.st_mode & 0777;
  return true;
}

TEST_F(UtilFile, CreateDirectoriesMakesEveryMissingLevel) {
  int error = 0;
  ASSERT_TRUE(util_create_directories(path("a/b//c/data.db"), error));
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(folder);
    mode_t mode = 0;
    EXPECT_TRUE(is_folder(path(folder), &mode));
    EXPECT_EQ(mode, 0700u);
  }
  // The part after the last '/' is taken as a file name and must not be created.
  EXPECT_FALSE(std::filesystem::exists(path("a/b/c/data.db")));

  // Existing levels are fine; a trailing '/' makes the last part a folder too.
  EXPECT_TRUE(util_create_directories(path("a/b/c/d/"), error));
  EXPECT_TRUE(is_folder(path("a/b/c/d")));

  // No folder part: nothing to do.
  EXPECT_TRUE(util_create_directories("data.db", error));
}

TEST_F(UtilFile, CreateDirectoriesFailsOnAFileInTheWay) {
  make_file("plain", 1);
  int error = 0;
  EXPECT_FALSE(util_create_directories(path("plain/sub/x"), error));
  EXPECT_EQ(error, ENOTDIR);
  error = 0;
  EXPECT_FALSE(util_create_directories(path("plain/x"), error));
  EXPECT_EQ(error, ENOTDIR);
}

TEST_F(UtilFile, FileExistsOnlyForNonFolders) {
  make_file("present", 0);
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  EXPECT_TRUE(util_file_exists(path("present")));
  EXPECT_FALSE(util_file_exists(path("folder")));
  EXPECT_FALSE(util_file_exists(path("missing")));
  EXPECT_FALSE(util_file_exists(""));
}

TEST_F(UtilFile, SizesByNameAndDescriptor) {
  make_file("sized", 12345);
  int64_t size = 0;
  int error = 0;
  EXPECT_TRUE(util_file_size_by_name(path("sized"), size, error));
  EXPECT_EQ(size, 12345);

  const int fd = open_file("sized", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(util_file_size(fd, size, error));
  EXPECT_EQ(size, 12345);

  // The low 32 bits of this value are 1 GiB, so a size cut to 32 bits would come back as
  // 1073741824 instead of 5368709120.
  const int64_t big = int64_t(5) << 30;  // past 32 bits; sparse, so it costs no space
  for (const int64_t wanted : {big, int64_t(10), int64_t(0)}) {
    SCOPED_TRACE(wanted);
    EXPECT_TRUE(util_set_file_size(fd, wanted));
    EXPECT_TRUE(util_file_size(fd, size, error));
    EXPECT_EQ(size, wanted);
  }

  EXPECT_FALSE(util_file_size_by_name(path("missing"), size, error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(util_file_size(-1, size, error));
  EXPECT_EQ(error, EBADF);
  EXPECT_FALSE(util_set_file_size(-1, 0));
}

TEST_F(UtilFile, WriteAndReadBackInPieces) {
  // Over 2 MB, so that reads and writes take several 1 MB pieces.
  const size_t size = (size_t(5) << 20) / 2 + 7;
  const std::vector<char> data = make_file("big", size);

  const int fd = open_file("big", O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> back(size);
  ASSERT_TRUE(util_read_file(fd, size, back.data()));
  EXPECT_EQ(back, data);
  char byte = 0;
  EXPECT_FALSE(util_read_file(fd, 1, &byte));  // at the end
  EXPECT_TRUE(util_read_file(fd, 0, &byte));

  int error = 0;
  std::vector<char> part(size - 100);
  // The reads above left the descriptor at the end of the file, so this succeeds only if the given
  // offset counts and not the current position.
  ASSERT_TRUE(util_read_file_at(fd, 100, part.size(), part.data(), error));
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 100));
}

TEST_F(UtilFile, ReadFailsOnEarlyEndAndErrors) {
  make_file("short", 100);
  const int fd = open_file("short", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[200];
  int error = 0;

  // One byte too many: 50 + 51 is 101 in a file of 100. The call at 100 starts exactly at the end.
  EXPECT_FALSE(util_read_file_at(fd, 50, 51, buffer, error));
  EXPECT_EQ(error, ENODATA);
  EXPECT_FALSE(util_read_file_at(fd, 100, 1, buffer, error));
  EXPECT_EQ(error, ENODATA);
  // Cleared so that the check below shows a successful read leaves `error` alone.
  error = 0;
  EXPECT_TRUE(util_read_file_at(fd, 50, 50, buffer, error));
  EXPECT_EQ(buffer[0], char(50));
  EXPECT_EQ(buffer[49], char(99));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(util_read_file_at(fd, -1, 1, buffer, error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(util_read_file_at(-1, 0, 1, buffer, error));
  EXPECT_EQ(error, EBADF);

  EXPECT_FALSE(util_read_file(fd, 101, buffer));
  EXPECT_FALSE(util_read_file(-1, 1, buffer));
}

TEST_F(UtilFile, ReadCollectsShortReads) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // Only the read end is recorded. The writer thread closes the other end, and recording it too
  // would close that number twice.
  fds_.push_back(ends[0]);
  // Each piece goes once the reader has taken the one before: every read returns short.
  std::thread writer([read_end = ends[0], write_end = ends[1]] {
    for (char c = 'a'; c < 'e'; ++c) {
      const std::string piece(1000, c);
      util_write_file(write_end, piece.size(), piece.data());
      test::eventually([read_end] {
        // FIONREAD gives the bytes still in the pipe; zero means the reader has drained the piece.
        int unread = 0;
        return ioctl(read_end, FIONREAD, &unread) == 0 && unread == 0;
      });
    }
    // With no writer left the pipe reports its end. Without this close, the one-byte read below
    // would block forever.
    close(write_end);
  });
  std::string text(4000, '\0');
  const bool whole = util_read_file(ends[0], text.size(), text.data());
  char byte = 0;
  const bool past_end = util_read_file(ends[0], 1, &byte);
  writer.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(text, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c') +
                      std::string(1000, 'd'));
  EXPECT_FALSE(past_end);
}

TEST_F(UtilFile, ReadResumesAfterASignal) {
  // Without SA_RESTART a signal makes a blocked read fail with EINTR.
  static std::atomic<int> handled{0};
  handled = 0;
  struct sigaction action = {};
  action.sa_handler = [](int) { handled.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  fds_.push_back(ends[0]);
  fds_.push_back(ends[1]);

  char text[5] = "";
  bool whole = false;
  // Zero means the reader has not started yet, so its state is not looked up before the id is
  // known.
  std::atomic<pid_t> reader_id{0};
  std::thread reader([&] {
    reader_id = gettid();
    whole = util_read_file(ends[0], 4, text);
  });
  // The signal comes while the read waits, and the data once it waits again.
  ASSERT_TRUE(test::eventually([&] { return reader_id != 0 && test::thread_state(reader_id) == 'S'; }));
  // Aimed at the reader thread; a signal sent to the process could be handled by another thread
  // and leave the read undisturbed.
  pthread_kill(reader.native_handle(), SIGUSR1);
  ASSERT_TRUE(test::eventually([&] { return handled == 1 && test::thread_state(reader_id) == 'S'; }));
  EXPECT_TRUE(util_write_file(ends[1], 4, "data"));
  // `whole` and `text` are plain variables written by the reader, so they may be looked at only
  // after the join.
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(whole);
  EXPECT_STREQ(text, "data");
}

TEST_F(UtilFile, WriteFailsOnDescriptorNotOpenForWriting) {
  make_file("readonly", 10);
  const int fd = open_file("readonly", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(util_write_file(fd, 3, "abc"));
  EXPECT_FALSE(util_write_file(-1, 3, "abc"));
  // Writing zero bytes succeeds even on a descriptor that cannot be written to.
  EXPECT_TRUE(util_write_file(fd, 0, "abc"));
}

TEST(UtilErrorText, SystemTextOrCode) {
  EXPECT_EQ(util_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(util_error_text(EACCES), "Permission denied");
  // A number the system has no text for falls back to the code itself, sign included.
  EXPECT_EQ(util_error_text(99999), "LastError=99999");
  EXPECT_EQ(util_error_text(-5), "LastError=-5");
}

}  // namespace
}  // namespace kovra
