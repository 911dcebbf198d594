/*
 * Checks the life of the shared server block: who may create it, how another process sees it and
 * when it counts as not up. A test with settings of its own writes kovra.ini first, then takes the
 * instance lock, then gets the block, because the values are taken over when the block is made.
 * Probe programs play the other processes and answer with a printed line and an exit code. The
 * process context is tested on top of such a block, and a last table of character classes needs no
 * shared state.
 */
#include "engine/storage/shared/db_server_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "engine/core/kvr_parser_chars.h"
#include "engine/core/db_exception.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_process_context_release.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tests/support/engine_probes.h"

namespace kovra {
namespace {

std::string block_name() {
  char name[kObjectNameLimit];
  shm_object_name(name, kShmServerBlock);
  return name;
}

// Asks the platform directly, because shm_attach_server_block also answers no for a block that
// exists while no process holds the instance lock. Opening with attach_only keeps the question
// itself from creating the block.
bool block_exists() {
  ShmRegion region;
  const bool exists = platform_shm_open(block_name().c_str(), kServerBlockSize, ShmOpen::attach_only, region);
  platform_shm_close(region);
  return exists;
}

// Leaves the instance as the test found it: no block, no shared objects.
struct ServerBlockTest : testing::Test {
  // Runs after tests that took no lock or made no block too, so each call has to cope with nothing
  // to undo. The lock goes last: the objects are removed while a test that took it still owns the
  // instance.
  void TearDown() override {
    shm_server_block_close();
    shm_remove_instance_objects(test::test_installation().instance);
    shm_instance_lock_release();
  }
};

TEST_F(ServerBlockTest, AttachNeverCreates) {
  EXPECT_FALSE(shm_attach_server_block());
  EXPECT_FALSE(block_exists());
  const test::ProbeResult r = test::run_probe({"attach-server-block"});
  EXPECT_EQ(r.out, "not up\n");
  EXPECT_FALSE(block_exists());
}

TEST_F(ServerBlockTest, CreatorSharesTheBlockAndItsSettingsWithAttachers) {
  test::write_home_file("kovra.ini", "[Server]\r\nInstallName=" + test::test_installation().instance +
                                         "\r\nSpinTimeout=7\r\nLogFileChunk=5000\r\nLogFileName=served.log\r\n");
  ASSERT_TRUE(test::take_instance_lock());
  ServerBlock* block = shm_get_server_block();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(shm_get_server_block(), block) << "one block per process";
  EXPECT_EQ(shm_server_block_held(), block);

  // The utilities read their settings from the block now.
  EXPECT_EQ(settings_spin_timeout(), 7);
  EXPECT_EQ(settings_log_file_chunk(), 5000u);
  // The ini gives a bare file name, which is resolved against the home folder. A later change of
  // name is written through to the block, as the check of log_path below shows.
  EXPECT_EQ(settings_log_path(), test::test_installation().home + "served.log");
  log_write_line("into the served log");
  EXPECT_NE(test::read_file(test::test_installation().home + "served.log").find("into the served log"),
            std::string::npos);
  log_set_file_name(test::test_installation().home + "moved.log");
  EXPECT_STREQ(block->log_path, (test::test_installation().home + "moved.log").c_str());

  const test::ProbeResult r = test::run_probe({"attach-server-block"});
  EXPECT_TRUE(r.exit.success()) << r.err;
  EXPECT_EQ(r.out, "up " + test::test_installation().instance + " spin=7 chunk=5000\n");
  // TearDown does not touch kovra.ini, so the plain file is put back here; otherwise the next test
  // would start with SpinTimeout=7 and the served log.
  test::write_home_file("kovra.ini", "[Server]\r\nInstallName=" + test::test_installation().instance + "\r\n");
}

TEST_F(ServerBlockTest, AnotherVersionIsNotUp) {
  ASSERT_TRUE(test::take_instance_lock());
  ServerBlock* block = shm_get_server_block();
  // Seven characters and the closing null make the 8 bytes of the tag. The lock is still held
  // here, so the version alone makes the probe answer "not up".
  std::memcpy(block->version, "1.31 32", 8);
  EXPECT_EQ(test::run_probe({"attach-server-block"}).out, "not up\n");
}

// A process that finds a block of another version is told so by an error and goes on to
// report it; it is not ended inside the storage layer.
TEST_F(ServerBlockTest, AnotherVersionFailsTheGetWithAnErrorItsCallerReports) {
  ASSERT_TRUE(test::take_instance_lock());
  ServerBlock* block = shm_get_server_block();
  std::memcpy(block->version, "1.31 32", 8);
  const test::ProbeResult r = test::run_probe({"get-server-block"});
  EXPECT_EQ(r.out, "failed: Detected incompatible service version.\n") << r.err;
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << "exit " << r.exit.code;
}

TEST_F(ServerBlockTest, BlockWithoutALiveServiceIsNotUpAndIsClearedByTheNextService) {
  // A probe plays a service that creates the block and dies without clean-up.
  const test::ProbeResult creator = test::run_probe({"create-server-block"});
  ASSERT_TRUE(creator.exit.success()) << creator.err;
  // Without this check the next one could pass for the wrong reason, since attaching also fails
  // when there is no block at all.
  ASSERT_TRUE(block_exists());
  EXPECT_FALSE(shm_attach_server_block()) << "no process holds the instance lock";

  ASSERT_TRUE(test::take_instance_lock());
  EXPECT_FALSE(block_exists()) << "the stale block went with the lock";
  ServerBlock* block = shm_get_server_block();
  EXPECT_EQ(std::memcmp(block->version, kVersionTag, 8), 0);
}

TEST_F(ServerBlockTest, FailedCreationLeavesNoHalfMadeBlock) {
  test::write_home_file("kovra.ini", "[Server]\nInstallName=" + test::test_installation().instance +
                                         "\nLocale=missing\n");
  ASSERT_TRUE(test::take_instance_lock());
  try {
    shm_get_server_block();
    ADD_FAILURE() << "started with a missing collation";
  } catch (const exception& e) {
    EXPECT_STREQ(e.what(), "Failed to load file missing.N or file corrupted");
  }
  // Both sides must be clean after the throw: no pointer kept in this process and no object left
  // under the shared name for others to attach to.
  EXPECT_EQ(shm_server_block_held(), nullptr);
  EXPECT_FALSE(block_exists());
  test::write_home_file("kovra.ini", "[Server]\r\nInstallName=" + test::test_installation().instance + "\r\n");
}

TEST_F(ServerBlockTest, ProcessContextTakesItsSettingsFromTheBlock) {
  test::write_home_file("kovra.ini", "[Server]\nInstallName=" + test::test_installation().instance +
                                         "\n[Process]\nFrameCount=16\nStorage=1\nNullSubscripts=1\nTrapOnEof=0\n");
  ASSERT_TRUE(test::take_instance_lock());
  shm_get_server_block();
  ProcessContext* context = shm_get_process_context();
  EXPECT_EQ(shm_get_process_context(), context);
  EXPECT_EQ(context->self, context);
  EXPECT_EQ(context->process_id, getpid());
  EXPECT_EQ(context->null_subscripts, 1);
  EXPECT_EQ(context->trap_on_eof, 0);
  // The ini above sets neither this field nor the next; 1 and -1 are what a new context starts
  // with.
  EXPECT_EQ(context->journal_on, 1);
  EXPECT_EQ(context->namespace_database, -1);
  EXPECT_EQ(context->frame_count, 16);
  // The frames and the whole local area are there and writable.
  std::memset(process_context_frame(context, 15), 0x5A, kStackFrameSize);
  unsigned char* area = process_context_local_area(context);
  // FrameCount=16 makes 15 the last frame, so the local area may start no earlier than that
  // frame's end. Storage=1 gives the 1048576 bytes filled below.
  EXPECT_GE(area, process_context_frame(context, 15) + kStackFrameSize);
  std::memset(area, 0x5A, 1048576);
  test::write_home_file("kovra.ini", "[Server]\r\nInstallName=" + test::test_installation().instance + "\r\n");
}

// A process about to end lets its record go without freeing it: the record stays mapped
// and as it was (the exit takes it), and the next use makes a new one. In a child, since
// the setting lasts to the end of the process; a local area beyond the C library's largest
// heap threshold is a mapping of its own, which a free would unmap under the read.
TEST_F(ServerBlockTest, ARecordReleasedByAProcessAboutToEndStaysMappedUntilTheExit) {
  test::write_home_file("kovra.ini", "[Server]\nInstallName=" + test::test_installation().instance +
                                         "\n[Process]\nFrameCount=16\nStorage=40\n");
  ASSERT_TRUE(test::take_instance_lock());
  // Made before the fork so that the child inherits the block. The parent has no process context
  // yet, so the child's first get makes one of its own.
  shm_get_server_block();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ProcessContext* context = shm_get_process_context();
    unsigned char* area = process_context_local_area(context);
    std::memset(area, 0x5A, 1048576);
    // Has to come before the release, which would otherwise free the record that is read
    // afterwards.
    shm_process_context_keep_until_exit();
    shm_process_context_release();
    // Reads the first and last byte of the filled megabyte. Had the area been unmapped, the read
    // would kill the child and the parent's check of its exit would fail.
    const bool kept = area[0] == 0x5A && area[1048575] == 0x5A && context->self == context;
    ProcessContext* next = shm_get_process_context();
    // The old record is still mapped, so a new one must have another address, and its area starts
    // with 0 where the old one holds 0x5A. _exit keeps the child out of TearDown, which would
    // remove the shared objects the parent still uses.
    _exit(kept && next != context && next->self == next && process_context_local_area(next)[0] == 0 ? 0 : 1);
  }
  const ChildExit exit = platform_wait_child(child, -1);
  EXPECT_TRUE(exit.exited && exit.success()) << "the released record was freed, or the next one was not new";
  test::write_home_file("kovra.ini", "[Server]\r\nInstallName=" + test::test_installation().instance + "\r\n");
}

// Each row lists single characters, not ranges: "09" tests the two ends of the digits. The
// comparison is for equality, so a row names the full set of classes; '-' must have exactly
// punctuation and number.
TEST(CharClasses, MembersOfEachClass) {
  struct Case {
    const char* members;
    uint32_t classes;
  };
  const Case cases[] = {
      {"09", cc_digit | cc_number},
      {"AZaz", cc_letter},
      {"!#%&'*+/<=>?[\\|]_", cc_punctuation},
      {"-", cc_punctuation | cc_number},
      {".", cc_punctuation | cc_terminator | cc_number},
      {"\t", cc_punctuation | cc_white | cc_terminator},
      {" \r\n", cc_white | cc_terminator},
      {"\v\xA0", cc_white},
      {",()$:@^{}~", cc_punctuation | cc_terminator},
      {"\";`\x80\xFF", 0},
  };
  for (const Case& c : cases) {
    for (const char* p = c.members; *p; ++p) {
      SCOPED_TRACE(int(static_cast<unsigned char>(*p)));
      // Where char is signed, 0xA0 would arrive as -96 without the cast.
      EXPECT_EQ(kvr_char_classes(static_cast<unsigned char>(*p)), c.classes);
    }
  }
}

}  // namespace
}  // namespace kovra
