// The statistics thread against the StatisticsBlock of an instance made in this test
// process: counts become per-second values once a second and rates read 0 at the stop.
// Then the rates of a real kvrsvc while an engine sets globals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "engine/storage/shared/db_stat.h"
#include "platform/clock.h"
#include "service/svc_state.h"
#include "service/svc_statistics.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/test_storage_instance.h"

namespace kovra::test {
namespace {

int32_t rate(const StatisticsBlock& block, int k) {
  return std::atomic_ref<const int32_t>(block.per_second[k]).load();
}

struct StatisticsTest : testing::Test {
  void SetUp() override {
    block = stat_block_open();
    ASSERT_NE(block, nullptr);
  }
  void TearDown() override { svc_statistics_stop(); }

  // Returns right after a tick, the one that ends the window this call is in: the marker
  // counter gets a count no window before had, and that count becomes its rate.
  void await_tick() {
    ++marker;
    stat_add(stat_routines_read, marker);
    ASSERT_TRUE(eventually([&] { return rate(*block, stat_routines_read) == marker; }));
  }

  TestStorageInstance instance;
  StatisticsBlock* block = nullptr;
  int32_t marker = 0;
};

TEST_F(StatisticsTest, CountsOfOneWindowBecomeItsRateAndTheNextQuietWindowReadsZero) {
  svc_statistics_start();
  await_tick();
  for (int i = 0; i < 5; ++i) stat_add(stat_globals_written);
  stat_add(stat_journal_bytes_written, 4096);
  ASSERT_TRUE(eventually([&] { return rate(*block, stat_globals_written) == 5; }));
  EXPECT_EQ(rate(*block, stat_journal_bytes_written), 4096);
  EXPECT_EQ(rate(*block, stat_routines_read), 0) << "the marker was counted in the window before";
  EXPECT_EQ(std::atomic_ref<int32_t>(block->accumulators[stat_globals_written]).load(), 0)
      << "the tick takes the counts out of the accumulator";
  EXPECT_TRUE(eventually([&] { return rate(*block, stat_globals_written) == 0; }))
      << "a window without counts reads 0";
}

TEST_F(StatisticsTest, CountsAddedWhileTicksRunAreNeitherLostNorCountedTwice) {
  svc_statistics_start();
  std::atomic<bool> adding{true};
  std::atomic<int64_t> added{0};
  std::thread adder([&] {
    while (adding.load()) {
      for (int i = 0; i < 1000; ++i) stat_add(stat_locals_written);
      added.fetch_add(1000);
      platform_sleep_ms(1);
    }
  });
  // Each call returns right after the tick that ends the window it began in, so the
  // rates read are those of consecutive windows, the first from the thread's start.
  int64_t seen = 0;
  for (int window = 0; window < 3; ++window) {
    await_tick();
    seen += rate(*block, stat_locals_written);
  }
  adding.store(false);
  adder.join();
  await_tick();
  seen += rate(*block, stat_locals_written);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(seen, added.load());
  EXPECT_EQ(std::atomic_ref<int32_t>(block->accumulators[stat_locals_written]).load(), 0);
}

// The stop ends the thread without another tick and leaves every rate 0,
// whether it is the thread's own stop or the service's: a count added right after a tick
// is still in its accumulator once the thread has ended.
TEST_F(StatisticsTest, EveryRateReadsZeroAfterTheStop) {
  const std::function<void()> stops[] = {[] { svc_statistics_stop(); }, [] { svc_stop_signal().raise(); }};
  for (const auto& stop : stops) {
    svc_statistics_start();
    await_tick();
    for (int k = 0; k < stat_counter_count; ++k) stat_add(StatCounter(k), k + 1);
    ASSERT_TRUE(eventually([&] { return rate(*block, stat_counter_count - 1) == stat_counter_count; }));
    for (int k = 0; k < stat_counter_count; ++k) EXPECT_EQ(rate(*block, k), k + 1) << k;
    stat_add(stat_blocks_read, 7);
    stop();
    EXPECT_TRUE(eventually([&] {
      for (int k = 0; k < stat_counter_count; ++k)
        if (rate(*block, k) != 0) return false;
      return true;
    }));
    svc_statistics_stop();
    EXPECT_EQ(std::atomic_ref<int32_t>(block->accumulators[stat_blocks_read]).exchange(0), 7)
        << "the stop waited for a tick";
  }
}

TEST_F(StatisticsTest, StopWithoutStartAndTwiceIsHarmless) {
  svc_statistics_stop();
  svc_statistics_start();
  svc_statistics_stop();
  svc_statistics_stop();
  stat_add(stat_blocks_read, 3);
  platform_sleep_ms(1200);
  EXPECT_EQ(rate(*block, stat_blocks_read), 0) << "no thread runs after the stop";
  EXPECT_EQ(std::atomic_ref<int32_t>(block->accumulators[stat_blocks_read]).load(), 3);
}


using StatisticsServiceTest = SvcTest;

TEST_F(StatisticsServiceTest, GlobalsWrittenPerSecondMoveWhileASetLoopRuns) {
  start();
  StatisticsBlock* block = stat_block_open();  // the service's block, attached
  ASSERT_NE(block, nullptr);
  SpawnRequest request;
  request.program = svc_home() + "kovra";
  request.args = {"-x", "F I=1:1:40 S ^X(I)=I H .1"};
  std::string error;
  const pid_t engine = platform_spawn(request, error);
  ASSERT_GT(engine, 0) << error;
  int32_t highest = 0;
  EXPECT_TRUE(eventually([&] {
    highest = std::max(highest, rate(*block, stat_globals_written));
    return highest > 0;
  })) << "no rate while the loop runs";
  EXPECT_LE(highest, 40);
  EXPECT_TRUE(platform_wait_child(engine, kHangMs).success());
  EXPECT_TRUE(eventually([&] { return rate(*block, stat_globals_written) == 0; }))
      << "a second without SETs reads 0";
  stat_block_close();
  stop();
}

}  // namespace
}  // namespace kovra::test
