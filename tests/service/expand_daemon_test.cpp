/*
 * Checks how a database grows by one MB per request, first by calling ed_extend_database in this
 * process and then by running the expand daemon as a process against an instance held by another.
 * The in-process tests mainly compare snapshots of file sizes, table sizes and event generations
 * from before and after a request, so that files, shared table and answers are seen to agree. The
 * process tests raise requests and stops through event slots and read the outcome from the files,
 * the table, the log and the daemon's captured standard output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_ed.h"
#include "engine/core/db_exception.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "service/ed_extend.h"
#include "tests/service/daemon_control.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/instance_holder.h"

namespace kovra::test {
namespace {

// Asks the file itself and not the shared table, so that comparing the two means something. A
// failure is recorded, but the calling test goes on.
uint64_t size_of(const std::string& path) {
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  uint64_t size = 0;
  EXPECT_TRUE(file.fd() >= 0 && platform_file_size(file.fd(), size, error)) << path;
  return size;
}

// The buffer has its full length even when the read fails, so callers can still index into it
// after the recorded failure.
std::vector<uint8_t> read_bytes(const std::string& path, uint64_t at, size_t count) {
  std::vector<uint8_t> bytes(count);
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  EXPECT_TRUE(platform_file_read_at(file.fd(), at, bytes.data(), count, error)) << path << " @" << at;
  return bytes;
}

// Sets an extent file to `mb` MB without writing them (sparse) and reads the sizes into
// the table again, as a database that has grown that far.
void resize_extent(const std::string& database, int extent, uint64_t mb) {
  int error = 0;
  const ScopedFile file(platform_file_open(storage_extent_path(database, extent), FileAccess::read_write, error));
  // A failed ASSERT leaves only this helper, not the calling test. The resize has to come before
  // the sizes are read again, or the table would keep the old one.
  ASSERT_TRUE(file.fd() >= 0 && platform_file_resize(file.fd(), mb * kMbBytes, error));
  db_config_read_file_sizes(db_config_held());
}

uint64_t table_size(int database, int extent) {
  return db_config_extent_size(db_config_extents(db_config_entry(database))[extent]);
}


// One counter serves all databases: after USER and TEMP have each grown by one MB, the process
// test reads 2.
int32_t expanded_mb() { return stat_block_open()->accumulators[stat_datafile_expand_mb]; }

// What a database's files and answers look like, to compare before and after a request.
struct Snapshot {
  std::vector<uint64_t> file_sizes;
  std::vector<uint64_t> table_sizes;
  // These are event generations: one more than before means that exactly one answer was raised, an
  // unchanged value that none was.
  int32_t done;
  int32_t failed;
};

// The name finds the files, while the index finds the table entry and the event slots. Both must
// mean the same database, and nothing here checks that they do.
Snapshot snapshot(const std::string& name, int database) {
  Snapshot s{{}, {}, event_generation(ev_ed_done(database)), event_generation(ev_ed_failed(database))};
  for (int k = 0; k < db_config_entry(database)->extent_count; ++k) {
    s.file_sizes.push_back(size_of(storage_extent_path(name, k)));
    s.table_sizes.push_back(table_size(database, k));
  }
  return s;
}

// The MB at `at` of a file is a new empty MB: its map names itself (and the GB map when
// `gb_map`), every block has the type its entry gives and a valid CRC.
void expect_new_mb(const std::string& path, uint64_t at, bool gb_map) {
  const std::vector<uint8_t> mb = read_bytes(path, at, kMbBytes);
  const uint8_t* map = mb.data();
  EXPECT_EQ(db_block_type(map), blk_mb_map);
  for (size_t i = 0; i < kBlocksPerMb; ++i) {
    // Block 0 is the MB map, block 1 the GB map if one is expected, and the rest are free. The map
    // entry and the block's own header are both held against this type, so a map that disagrees
    // with its blocks fails.
    const uint8_t type = i == 0 ? blk_mb_map : i == 1 && gb_map ? blk_gb_map : blk_free;
    const uint8_t* block = mb.data() + i * kBlockSize;
    EXPECT_EQ(db_map_entry(map, i)[0], type) << "entry " << i;
    EXPECT_EQ(db_block_type(block), type) << "block " << i;
    EXPECT_EQ(db_block_stored_crc(block), db_block_crc_of(block)) << "block " << i;
  }
}

using ExpandDatabaseTest = StorageTest;

TEST_F(ExpandDatabaseTest, GrowsTheFirstExtentWithRoomByOneMb) {
  struct Case {
    const char* what;
    // One limit per extent, where 0 means no limit. Extents after the first start out empty.
    std::vector<uint32_t> limits_mb;
    uint64_t root_mb;  // the ROOT's size before the request
    int grown;         // the extent expected to grow
    // A GB is counted over all extents together: with 1024 MB in place the new MB is number 1024,
    // counted from 0, and starts GB 1 whether it lands in extent 0 or extent 1.
    bool gb_map;       // its new MB starts a GB of the database
  } cases[] = {
      {"one extent without a limit", {0}, 1, 0, false},
      {"below its limit", {3}, 2, 0, false},
      {"the first at its limit: the second", {1, 0}, 1, 1, false},
      {"the first below its limit, a second waiting", {2, 0}, 1, 0, false},
      {"1024 MB in one extent: the MB of GB 1 with its map", {0}, 1024, 0, true},
      {"a full first GB: the second extent starts GB 1 with its map", {1024, 0}, 1024, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(StorageOptions{{{"USER", c.limits_mb}}});
    // make leaves the first extent at 1 MB, so only other sizes need a resize.
    if (c.root_mb != 1) resize_extent("USER", 0, c.root_mb);
    const Snapshot before = snapshot("USER", 0);
    const int32_t expanded = expanded_mb();

    EXPECT_TRUE(ed_extend_database(0));

    const Snapshot after = snapshot("USER", 0);
    // Extents that should not grow are checked too: with limits {1, 0}, extent 0 must stay at 1 MB
    // while extent 1 goes from 0 to 1 MB.
    for (size_t k = 0; k < c.limits_mb.size(); ++k) {
      const uint64_t growth = int(k) == c.grown ? kMbBytes : 0;
      EXPECT_EQ(after.file_sizes[k], before.file_sizes[k] + growth) << "file of extent " << k;
      EXPECT_EQ(after.table_sizes[k], after.file_sizes[k]) << "table size of extent " << k;
    }
    EXPECT_EQ(after.done, before.done + 1);
    EXPECT_EQ(after.failed, before.failed);
    EXPECT_EQ(expanded_mb(), expanded + 1);
    // The new MB begins where the file used to end, which is offset 0 for a second extent that was
    // empty.
    expect_new_mb(storage_extent_path("USER", c.grown), before.file_sizes[size_t(c.grown)], c.gb_map);
  }
}

TEST_F(ExpandDatabaseTest, OnlyTheRequestedDatabaseGrowsAndHearsTheAnswer) {
  // The order of this list gives the indexes: USER is 0 and TEMP is 1.
  make(StorageOptions{{{"USER", {0}}, {"TEMP", {0, 0}}}});
  const Snapshot user = snapshot("USER", 0);
  const Snapshot temp = snapshot("TEMP", 1);
  EXPECT_TRUE(ed_extend_database(1));
  EXPECT_TRUE(ed_extend_database(1));

  const Snapshot user_after = snapshot("USER", 0);
  EXPECT_EQ(user_after.file_sizes, user.file_sizes);
  EXPECT_EQ(user_after.done, user.done);
  EXPECT_EQ(user_after.failed, user.failed);
  const Snapshot temp_after = snapshot("TEMP", 1);
  // Both requests go to the first extent, from 1 to 3 MB. It has no limit, so the second extent is
  // not reached.
  EXPECT_EQ(temp_after.file_sizes, (std::vector<uint64_t>{3 * kMbBytes, 0}));
  EXPECT_EQ(temp_after.table_sizes, temp_after.file_sizes);
  EXPECT_EQ(temp_after.done, temp.done + 2);
  EXPECT_EQ(db_config_total_size(db_config_entry(1)), 3 * kMbBytes);
}

TEST_F(ExpandDatabaseTest, AFailedGrowthAnswersFailedLogsAndLeavesTheFilesAsTheyWere) {
  const std::string root = storage_extent_path("USER", 0);
  struct Case {
    const char* what;
    std::vector<uint32_t> limits_mb;
    // The three faults strike at the first write, halfway through the MB and at its last byte, so
    // a partly written MB has to be undone from different lengths.
    std::optional<test::FileWriteFault> write_fault;  // none: the last extent is made full
    std::string logged;                                // after the time stamp
    bool grows_after;  // a second request, the fault gone, grows the database
  } cases[] = {
      {"every extent at its limit", {1, 1}, std::nullopt, "Failed to extend database number 0.", false},
      {"the first write fails", {0}, test::FileWriteFault{.fail_after = 0},
       "Failed to extend database file " + root + ": Input/output error.", true},
      {"a write inside the MB fails", {0},
       test::FileWriteFault{.fail_after = kMbBytes / 2, .error = 28, .chunk = 65536},
       "Failed to extend database file " + root + ": No space left on device.", true},
      {"the last bytes fail", {0}, test::FileWriteFault{.fail_after = kMbBytes - 1},
       "Failed to extend database file " + root + ": Input/output error.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(StorageOptions{{{"USER", c.limits_mb}}});
    // With limits {1, 1} the second extent is still empty and would have room, so it is set to 1
    // MB to leave none.
    if (!c.write_fault) resize_extent("USER", 1, 1);
    const Snapshot before = snapshot("USER", 0);
    // Taken whole, so that a file of the right size but with changed content is noticed as well.
    const std::vector<uint8_t> root_bytes = read_bytes(root, 0, before.file_sizes[0]);
    const size_t logged = log_text().size();

    // The fault lasts as long as this optional holds it, so it covers the first request alone and
    // is gone before the files are read back and the second request is made.
    std::optional<test::HeldWriteFault> fault;
    if (c.write_fault) fault.emplace(*c.write_fault);
    EXPECT_FALSE(ed_extend_database(0));
    fault.reset();

    const Snapshot after = snapshot("USER", 0);
    EXPECT_EQ(after.file_sizes, before.file_sizes);
    EXPECT_EQ(after.table_sizes, before.table_sizes);
    EXPECT_EQ(read_bytes(root, 0, after.file_sizes[0]), root_bytes);
    EXPECT_EQ(after.failed, before.failed + 1);
    EXPECT_EQ(after.done, before.done);
    // Comparing with plain 0 relies on make giving each case fresh statistics, because the second
    // request of the case before may have grown its database.
    EXPECT_EQ(expanded_mb(), 0);
    const std::string log = log_text().substr(logged);
    // A time stamp comes first, so the line is searched for and not compared whole; the leading
    // colon and the closing line end still pin down the full message.
    EXPECT_NE(log.find(": " + c.logged + "\r\n"), std::string::npos) << log;

    // The daemon goes on serving: the next request grows or fails again.
    EXPECT_EQ(ed_extend_database(0), c.grows_after);
    // The sizes from before the failed request are still the right base, as that request changed
    // nothing. With both extents full the total stays at 2 MB; in the other cases it goes from 1
    // to 2 MB.
    const uint64_t total = std::accumulate(before.table_sizes.begin(), before.table_sizes.end(), uint64_t(0));
    EXPECT_EQ(db_config_total_size(db_config_entry(0)), total + (c.grows_after ? kMbBytes : 0));
  }
}

TEST_F(ExpandDatabaseTest, AnExtentFileThatCannotBeOpenedFailsTheRequest) {
  const std::string root = storage_extent_path("USER", 0);
  int error = 0;
  ASSERT_TRUE(platform_file_remove(root, error));
  // Filled by hand because snapshot would try to measure the file that was just removed.
  const Snapshot before{{}, {table_size(0, 0)}, event_generation(ev_ed_done(0)), event_generation(ev_ed_failed(0))};
  const size_t logged = log_text().size();

  EXPECT_FALSE(ed_extend_database(0));

  EXPECT_EQ(event_generation(ev_ed_failed(0)), before.failed + 1);
  EXPECT_EQ(event_generation(ev_ed_done(0)), before.done);
  EXPECT_EQ(table_size(0, 0), before.table_sizes[0]);
  const std::string log = log_text().substr(logged);
  // The message ends right after the path, while a failed write adds the system's reason.
  EXPECT_NE(log.find(": Failed to extend database file " + root + ".\r\n"), std::string::npos) << log;
}

TEST_F(ExpandDatabaseTest, ADatabaseOutsideTheTableIsAFatalError) {
  // The instance has one database, index 0, so these are the nearest values on either side of the
  // valid range. They throw, where a failed growth returns false.
  for (const int database : {-1, 1}) {
    SCOPED_TRACE(database);
    EXPECT_THROW(ed_extend_database(database), exception);
  }
  EXPECT_EQ(size_of(storage_extent_path("USER", 0)), kMbBytes);
}

// ---- the daemon as a process of its own, against an instance held by another -------

// A daemon process whose standard output goes to a file of the installation; one
// still running at the end of a test is killed, so no daemon outlives its test.
class RunningDaemon {
 public:
  explicit RunningDaemon(const std::string& output, const std::vector<std::string>& args = {}) {
    int error = 0;
    const std::string path = test_installation().home + output;
    // Runs in one test may share an output name, so older text is removed first. There may be no
    // such file yet, which is why the result is ignored.
    platform_file_remove(path, error);
    const ScopedFile out(platform_file_create(path, error));
    EXPECT_GE(out.fd(), 0) << path;
    SpawnRequest request;
    request.program = KOVRA_ED_PATH;
    request.args = args;
    request.stdout_fd = out.fd();
    std::string failure;
    pid_ = platform_spawn(request, failure);
    EXPECT_GT(pid_, 0) << failure;
  }
  // A copy would kill and wait for the same process a second time.
  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;
  // Does nothing when the start failed or wait has already seen the exit. Otherwise, as after a
  // failed assertion, the process is killed and then waited for.
  ~RunningDaemon() {
    if (pid_ <= 0) return;
    platform_kill(pid_);
    platform_wait_child(pid_, kHangMs);
  }
  ChildExit wait() {
    const ChildExit exit = platform_wait_child(pid_, kHangMs);
    // A process that did not end within kHangMs keeps its id here, so the destructor still kills
    // it. Once the exit has been seen there is no process left to ask for, so wait or stop belongs
    // once to each object.
    if (exit.exited) pid_ = -1;
    return exit;
  }
  // Stops it through its stop slot.
  ChildExit stop() {
    // The slot is part of the shared instance, so the test must be attached to that instance
    // before calling this.
    rt_event_raise(ev_ed_stop);
    return wait();
  }

 private:
  pid_t pid_ = -1;
};

std::string output_of(const std::string& output) { return read_file(test_installation().home + output); }

using ExpandDaemonProcessTest = testing::Test;

TEST_F(ExpandDaemonProcessTest, AnswersTheEnginesRequestsUntilStopped) {
  // Three states by index: USER (0) can grow without limit, TEMP (1) is full in its first extent
  // but has an empty second one, and FULL (2) has no room at all.
  const InstanceHolder holder(StorageOptions{{{"USER", {0}}, {"TEMP", {1, 0}}, {"FULL", {1}}}});
  const AttachedInstance attached;
  ASSERT_TRUE(attached.ok());
  RunningDaemon daemon("ed.out");

  // The call comes back only after the daemon has answered, so the sizes can be checked at once.
  // The daemon may still be starting; a request raised early waits in its slot, as the next test
  // shows.
  db_ed_request_expand(0);
  EXPECT_EQ(size_of(storage_extent_path("USER", 0)), 2 * kMbBytes);
  EXPECT_EQ(table_size(0, 0), 2 * kMbBytes);
  db_ed_request_expand(1);
  EXPECT_EQ(size_of(storage_extent_path("TEMP", 0)), kMbBytes) << "at its limit";
  EXPECT_EQ(size_of(storage_extent_path("TEMP", 1)), kMbBytes);
  expect_new_mb(storage_extent_path("TEMP", 1), 0, false);
  EXPECT_EQ(expanded_mb(), 2);

  // A second copy finds the first at work and leaves at once, touching nothing.
  const ChildExit copy = RunningDaemon("ed2.out").wait();
  EXPECT_TRUE(copy.success()) << copy.code;
  EXPECT_EQ(output_of("ed2.out"), "");
  db_ed_request_expand(0);
  EXPECT_EQ(size_of(storage_extent_path("USER", 0)), 3 * kMbBytes) << "the first copy still serves";

  // Every extent at its limit: the engine hears the failure.
  const size_t logged = log_text().size();
  EXPECT_EQ(error_kind([] { db_ed_request_expand(2); }), ek_dbextend);
  EXPECT_EQ(size_of(storage_extent_path("FULL", 0)), kMbBytes);
  EXPECT_NE(log_text().substr(logged).find(": Failed to extend database number 2.\r\n"), std::string::npos);

  const ChildExit stopped = daemon.stop();
  EXPECT_TRUE(stopped.success()) << stopped.exited << " " << stopped.code;
  EXPECT_EQ(output_of("ed.out"), "");
  EXPECT_EQ(log_text().find("Expand daemon failed"), std::string::npos) << log_text();
}

TEST_F(ExpandDaemonProcessTest, RequestsRaisedWithTheStopAreServedBeforeIt) {
  const InstanceHolder holder(StorageOptions{{{"USER", {0}}, {"TEMP", {0}}}});
  const AttachedInstance attached;
  ASSERT_TRUE(attached.ok());
  // Read before the daemon starts, so that its answers cannot already be included.
  const int32_t done[] = {event_generation(ev_ed_done(0)), event_generation(ev_ed_done(1))};
  // All three are raised while no daemon runs, with the stop between the requests and the higher
  // index first. Both databases must still grow, so neither the order of raising nor that of the
  // indexes may matter.
  rt_event_raise(ev_ed_request(1));
  rt_event_raise(ev_ed_stop);
  rt_event_raise(ev_ed_request(0));

  // The stop is already raised, so waiting is enough and stop() is not needed.
  const ChildExit exit = RunningDaemon("ed.out").wait();
  EXPECT_TRUE(exit.success()) << exit.exited << " " << exit.code;
  for (const int database : {0, 1}) {
    SCOPED_TRACE(database);
    EXPECT_EQ(event_generation(ev_ed_done(database)), done[database] + 1);
    EXPECT_EQ(table_size(database, 0), 2 * kMbBytes);
  }
  EXPECT_EQ(size_of(storage_extent_path("USER", 0)), 2 * kMbBytes);
  EXPECT_EQ(size_of(storage_extent_path("TEMP", 0)), 2 * kMbBytes);
}

TEST_F(ExpandDaemonProcessTest, WithoutARunningInstanceItSaysSoAndFails) {
  const std::string text =
      "Kovra server for " + test_installation().instance + " is not up. Start service and try again.\r\n";
  // The second round adds a -prior switch, which must change neither the text nor the exit code.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-prior", "12345"}}) {
    SCOPED_TRACE(args.size());
    const ChildExit exit = RunningDaemon("ed.out", args).wait();
    EXPECT_TRUE(exit.exited && !exit.signaled);
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(output_of("ed.out"), text);
  }
}

TEST_F(ExpandDaemonProcessTest, ADaemonThatCannotAttachFails) {
  const InstanceHolder holder;
  // The event slots replaced by an object too small to be the table.
  char name[kObjectNameLimit];
  shm_object_name(name, kShmEventSlots);
  const std::string object = std::string("/dev/shm") + name;
  // Removing the name first leaves the holder's mapping on the old object. Writing to the existing
  // one would cut it short under a process that is still using it.
  ASSERT_TRUE(std::filesystem::remove(object)) << object;
  // The temporary stream closes at the end of this statement, so the four bytes are in place
  // before the daemon starts.
  std::ofstream(object, std::ios::binary) << "tiny";
  const size_t logged = log_text().size();

  const ChildExit exit = RunningDaemon("ed.out").wait();
  EXPECT_TRUE(exit.exited && !exit.signaled);
  EXPECT_EQ(exit.code, 1);
  const std::string log = log_text().substr(logged);
  // An instance that is up but cannot be attached to is reported in the log, while a missing one
  // is reported on standard output. The reason after the colon is left open.
  EXPECT_NE(log.find("Kovra expand daemon initialization failed: "), std::string::npos) << log;
}

}  // namespace
}  // namespace kovra::test
