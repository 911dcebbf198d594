// Whole-program crash tests of the write daemon: the pool full of changed blocks, the
// daemon killed at a chosen step of a flush (or the whole instance with it), then
// restarted. Nothing may be lost, and a data file never holds half of a flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/files/db_struct.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/instance_holder.h"
#include "tests/support/journal_chain.h"
#include "tests/service/daemon_control.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"
#include "tests/support/waits.h"

namespace kovra::test {
namespace {

// Nodes already in the data files, and the 20 000 SETs whose blocks are pending in the
// pool when the daemon dies.
constexpr int kBase = 2000;
constexpr int kPending = 18000;
constexpr int kAll = kBase + kPending;

StorageOptions pool_for_many_sets(bool keep_files = false) {
  StorageOptions options;
  options.pages = 2048;  // every changed block stays in the pool
  options.keep_files = keep_files;
  return options;
}

std::string run_ok(const std::vector<std::string>& args) {
  const ProbeResult result = run_probe(args, 60000);
  EXPECT_TRUE(result.exit.success()) << "code " << result.exit.code << ": " << result.out << result.err;
  return result.out;
}

std::string set_many(int first, int count) {
  return run_ok({"set-many", "X", std::to_string(first), std::to_string(count)});
}

std::string check_many(int first, int count) {
  return run_ok({"check-many", "X", std::to_string(first), std::to_string(count)});
}

std::string counts(int present, int missing) {
  return "present=" + std::to_string(present) + " missing=" + std::to_string(missing) + " wrong=0\ncheck=clean\n";
}

// A kill point: the daemon ends itself the n-th time a flush reaches the step (1 records
// synced, 2 complete header synced, 3 one record applied, 4 data files synced). For the
// apply, n is a share (per mille) of the flush's records.
struct KillPoint {
  int step;
  int per_mille;
};

std::string describe(const KillPoint& k) {
  return "step " + std::to_string(k.step) + " at " + std::to_string(k.per_mille) + " per mille";
}

// The n of the step hook: the first reach, or the share of the flush's records (each
// changed page is one record at least, so the point is always reached).
int reach_of(const KillPoint& k, int32_t records) {
  return k.step == 3 ? std::clamp(int(int64_t(records) * k.per_mille / 1000), 1, std::max(1, int(records))) : 1;
}

pid_t start_daemon(const char* program, const std::vector<std::string>& args = {}) {
  return start_program(program, args);
}

pid_t start_daemon_to_die_at(int step, int n) {
  setenv("KOVRA_WD_KILL_AT", (std::to_string(step) + ":" + std::to_string(n)).c_str(), 1);
  const pid_t pid = start_daemon(KOVRA_WD_FAULTY_PATH);
  unsetenv("KOVRA_WD_KILL_AT");
  return pid;
}

void kill_program(pid_t pid) {
  platform_kill(pid);
  platform_wait_child(pid, -1);
}

std::string data_file() { return read_file(storage_extent_path("USER", 0)); }

// Blocks whose stored CRC is not the CRC of their bytes.
std::vector<uint64_t> bad_crcs(const std::string& file) {
  std::vector<uint64_t> bad;
  for (size_t at = 0; at + kBlockSize <= file.size(); at += kBlockSize) {
    if (db_block_stored_crc(file.data() + at) != db_block_crc_of(file.data() + at)) bad.push_back(at / kBlockSize);
  }
  return bad;
}

// The changes a crash finds in the pool: the SETs of ^X(kBase+1..kAll).
void set_pending() { EXPECT_EQ(set_many(kBase + 1, kPending), "done\n"); }

// The instance of one crash: the data files hold ^X(1..kBase), the pool holds the
// pending changes (by default those of ^X(kBase+1..kAll)), and a daemon started to die
// at the kill point has been asked to flush them and has died. The expand daemon grows
// the database as the nodes need.
class PendingFlush {
 public:
  explicit PendingFlush(const KillPoint& k, const std::function<void()>& pending = set_pending)
      : holder_(std::make_unique<InstanceHolder>(pool_for_many_sets())) {
    engine_ = std::make_unique<AttachedInstance>();
    if (!engine_->ok()) throw std::runtime_error("no instance");
    expand_ = start_daemon(KOVRA_ED_PATH);
    const pid_t first = start_daemon(KOVRA_WD_PATH);
    EXPECT_TRUE(eventually(wd_replay_done));
    EXPECT_EQ(set_many(1, kBase), "done\n");
    EXPECT_TRUE(stop_write_daemon(first).success()) << "the final flush writes the base nodes";

    pending();
    // The expand daemon writes the megabytes it adds straight into the file.
    before_ = data_file();
    const int32_t dirty = buf_dirty_count(db_buf_pool_open());
    EXPECT_GT(dirty, 0) << "the pending nodes wait in the pool";
    dying_ = start_daemon_to_die_at(k.step, reach_of(k, dirty));
    rt_event_raise(ev_wd_flush);
    const ChildExit exit = platform_wait_child(dying_, kHangMs);
    died_ = exit.exited && exit.signaled;
    if (!exit.exited) {
      platform_kill(dying_);
      platform_wait_child(dying_, -1);
    }
  }

  PendingFlush(const PendingFlush&) = delete;
  PendingFlush& operator=(const PendingFlush&) = delete;
  ~PendingFlush() {
    if (expand_ > 0) kill_program(expand_);
  }

  pid_t dying() const { return dying_; }
  bool died() const { return died_; }
  const std::string& before() const { return before_; }

  // Every process of the instance killed and its shared objects removed, as after a
  // crash of the machine's service; the files stay.
  void kill_instance() {
    kill_program(expand_);
    expand_ = -1;
    engine_.reset();
    holder_->kill();
    shm_remove_instance_objects(test_installation().instance);
    holder_.reset();
  }

  // The instance killed as by a crash of the machine, started again over its files, and
  // the start replay of a new write daemon run: it applies a complete flush and drops a
  // partial one.
  void restart_after_a_machine_crash() {
    kill_instance();
    restart_over_files();
    const pid_t replaying = start_daemon(KOVRA_WD_PATH);
    EXPECT_TRUE(eventually(wd_replay_done));
    EXPECT_TRUE(stop_write_daemon(replaying).success());
  }

  // The instance stopped in order, then started again over the files it left: what the
  // data files hold, read back by the probes.
  void restart_over_files() {
    if (expand_ > 0) {
      EXPECT_TRUE(stop_program(expand_, ev_ed_stop, kHangMs).success());
    }
    expand_ = -1;
    engine_.reset();
    if (holder_) holder_->stop();
    holder_ = std::make_unique<InstanceHolder>(pool_for_many_sets(true));
    engine_ = std::make_unique<AttachedInstance>();
  }

 private:
  std::unique_ptr<InstanceHolder> holder_;
  std::unique_ptr<AttachedInstance> engine_;
  std::string before_;
  pid_t expand_ = -1;
  pid_t dying_ = -1;
  bool died_ = false;
};

// Fifty kill points: each step of a flush, the apply cut after its first record, then
// random steps with apply cuts at random shares of the records (a fixed seed, so that a
// failure repeats). Run in chunks, so that each test case stays short. The sanitizer
// build, several times slower, runs the four steps and a sample of six random points
// drawn from a new seed each run: the seed is printed, and KOVRA_KILL_SEED repeats it.
#ifdef KOVRA_SANITIZED
constexpr int kKillPoints = 10;
#else
constexpr int kKillPoints = 50;
#endif
constexpr int kChunk = 10;

uint32_t kill_seed() {
#ifdef KOVRA_SANITIZED
  static const uint32_t seed = [] {
    const char* given = std::getenv("KOVRA_KILL_SEED");
    const uint32_t s = given ? uint32_t(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::printf("kill points drawn with KOVRA_KILL_SEED=%u\n", s);
    return s;
  }();
  return seed;
#else
  return 20261214;
#endif
}

std::vector<KillPoint> kill_points(int chunk) {
  std::vector<KillPoint> points = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
  std::mt19937 random(kill_seed());
  std::uniform_int_distribution<int> step(1, 4), share(1, 999);
  while (points.size() < size_t(kKillPoints)) {
    const int s = step(random);
    points.push_back({s, s == 3 ? share(random) : 0});
  }
  return {points.begin() + chunk * kChunk, points.begin() + (chunk + 1) * kChunk};
}

class WriteDaemonCrash : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(KillPoints, WriteDaemonCrash, ::testing::Range(0, kKillPoints / kChunk));

TEST_P(WriteDaemonCrash, DaemonKilledAtAFlushStepLosesNothingWhenRestartedWithPrior) {
  for (const KillPoint& k : kill_points(GetParam())) {
    SCOPED_TRACE(describe(k));
    PendingFlush crash(k);
    ASSERT_TRUE(crash.died()) << "the daemon did not reach its kill point";
    const pid_t again = start_daemon(KOVRA_WD_PATH, {"-prior", std::to_string(crash.dying())});
    rt_event_raise(ev_wd_flush);
    EXPECT_TRUE(stop_write_daemon(again).success());
    crash.restart_over_files();
    EXPECT_EQ(check_many(1, kAll), counts(kAll, 0));
    EXPECT_EQ(bad_crcs(data_file()), std::vector<uint64_t>{});
  }
}

TEST_P(WriteDaemonCrash, InstanceKilledAtAFlushStepRestartsOnOneSideOfTheFlush) {
  for (const KillPoint& k : kill_points(GetParam())) {
    SCOPED_TRACE(describe(k));
    PendingFlush crash(k);
    ASSERT_TRUE(crash.died()) << "the daemon did not reach its kill point";
    crash.restart_after_a_machine_crash();

    const std::string files = data_file();
    EXPECT_EQ(bad_crcs(files), std::vector<uint64_t>{});
    if (k.step == 1) {
      EXPECT_TRUE(files == crash.before()) << "a flush killed before its complete header leaves no trace";
      EXPECT_EQ(check_many(1, kAll), counts(kBase, kPending));
    } else {
      EXPECT_EQ(check_many(1, kAll), counts(kAll, 0)) << "a complete flush is applied whole";
    }
  }
}

// A KILL that frees whole blocks, its sections in the pool when the daemon dies: the
// flush puts it in the data files whole or not at all, and the tree is sound either way.
// The first chunk of kill points: every step, and apply cuts.
TEST(WriteDaemonCrashKill, KillOfAWholeGlobalIsFlushedWholeOrNotAtAll) {
  const auto set_and_kill = [] {
    set_pending();
    EXPECT_EQ(run_ok({"kill-global", "X"}), "done\n");
  };
  for (const KillPoint& k : kill_points(0)) {
    SCOPED_TRACE(describe(k));
    PendingFlush crash(k, set_and_kill);
    ASSERT_TRUE(crash.died()) << "the daemon did not reach its kill point";
    crash.restart_after_a_machine_crash();
    EXPECT_EQ(bad_crcs(data_file()), std::vector<uint64_t>{});
    EXPECT_EQ(check_many(1, kAll), k.step == 1 ? counts(kBase, kPending) : counts(0, kAll));
  }
}

// Journal before data: records appended before a flush are in the journal file when the
// flush has written its blocks, although the journal daemon left alone would only write
// them seconds later. The instance is killed right after the flush.
TEST(WriteDaemonJournalOrder, RecordsAppendedBeforeAFlushAreInTheJournalFileWhenItsBlocksAreWritten) {
  constexpr int kRecords = 50, kNodes = 300;
  auto holder = std::make_unique<InstanceHolder>(pool_for_many_sets());
  auto engine = std::make_unique<AttachedInstance>();
  ASSERT_TRUE(engine->ok());
  ServerBlock* block = shm_server_block_held();
  const pid_t journal = start_daemon(KOVRA_JD_PATH);
  const pid_t writer = start_daemon(KOVRA_WD_PATH);
  ASSERT_TRUE(eventually([block] { return block->current_journal[0] != 0; }));
  ASSERT_TRUE(eventually(wd_replay_done));
  const std::string journal_path = block->current_journal;

  std::vector<int64_t> appended;
  for (int64_t s = 1; s <= kRecords; ++s) {
    db_journal_append(reinterpret_cast<const unsigned char*>(journal_record(s).data()));
    appended.push_back(s);
  }
  EXPECT_EQ(set_many(1, kNodes), "done\n");
  const int32_t flushes = rt_event_watch(ev_wd_done).generation;
  rt_event_raise(ev_wd_flush);
  ASSERT_TRUE(eventually([flushes] { return rt_event_watch(ev_wd_done).generation != flushes; }));
  kill_program(writer);
  kill_program(journal);
  engine.reset();
  holder->kill();
  shm_remove_instance_objects(test_installation().instance);

  // Every record appended before the flush, then its begin and done records (a flush of
  // the daemon's own timing may have come first): "done" is answered only once the done
  // record is durable.
  std::vector<int64_t> records = read_journal_records(journal_path);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back(), kFlushDone);
  EXPECT_EQ(records[records.size() - 2], kFlushBegin);
  std::erase_if(records, [](int64_t r) { return r == kFlushBegin || r == kFlushDone; });
  EXPECT_EQ(records, appended);
  holder = std::make_unique<InstanceHolder>(pool_for_many_sets(true));
  engine = std::make_unique<AttachedInstance>();
  EXPECT_EQ(check_many(1, kNodes), counts(kNodes, 0)) << "the flush wrote the nodes";
}

TEST(ManyNodesProbe, NodesSetInOneProcessAreReadInAnotherWithACleanCheck) {
  const InstanceHolder holder(pool_for_many_sets());
  EXPECT_EQ(set_many(1, kBase), "done\n");
  EXPECT_EQ(run_ok({"set-many", "Y", "1", std::to_string(kBase / 2)}), "done\n");
  struct Case {
    const char* global;
    int first;
    int count;
    int present;
  };
  const Case cases[] = {
      {"X", 1, kBase, kBase},                              // all of one global
      {"Y", 1, kBase / 2, kBase / 2},                      // another beside it
      {"Y", kBase / 4, kBase, kBase / 2 - kBase / 4 + 1},  // a range past its end
      {"X", kBase + 1, 10, 0},                             // none of the range set
      {"Z", 1, 10, 0},                                     // a global never made
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.global) + " from " + std::to_string(c.first));
    EXPECT_EQ(run_ok({"check-many", c.global, std::to_string(c.first), std::to_string(c.count)}),
              counts(c.present, c.count - c.present));
  }
}

}  // namespace
}  // namespace kovra::test
