/*
 * Checks the shared statistics block: its counter names and help texts, exact sums when several
 * processes count at once, and the two ways opening can fail. Another version in the block yields
 * null and counting is skipped, while a block too small raises an error. The block is a named
 * object that outlives a mapping, so each test that creates one ends with remove_block; the next
 * would otherwise meet old counts or a foreign block.
 */
#include "engine/storage/shared/db_stat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/shared_memory.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

// Closes this process's view first and then unlinks the name, so that a later open starts from a
// new block and not from the one just removed.
void remove_block() {
  stat_block_close();
  char name[kObjectNameLimit];
  shm_object_name(name, kShmStatistics);
  platform_shm_unlink(name);
}

TEST(Statistics, CounterNamesAndHelpTextsAreExact) {
  const char* names[] = {"Blocks read/sec",       "Blocks write/sec",        "Blocks allocated/sec",
                         "Blocks freed/sec",      "Datafile expand MB/sec",  "Globals read/sec",
                         "Globals write/sec",     "Globals kill/sec",        "Locals read/sec",
                         "Locals write/sec",      "Locals kill/sec",         "Block split/sec",
                         "Journal write Bytes/sec", "Routine read/sec"};
  const char* helps[] = {
      "this shows the frequency of reading blocks from the database file.",
      "this shows the frequency of writing blocks to the database file by the write daemon.",
      "this shows the frequency of allocating blocks in the database files.",
      "this shows the frequency of freeing blocks in the database files",
      "this shows a database files expansion speed.",
      "this shows the frequency of global variables reading.",
      "this shows the frequency of global variables writing.",
      "this shows the frequency of global variables deletion.",
      "this shows the frequency of local variables reading.",
      "this shows the frequency of local variables writing.",
      "this shows the frequency of local variables deletion.",
      "this shows the frequency of database block splitting.",
      "this shows the journal write speed.",
      "this shows the frequency of bytecode loading into the routine cache.",
  };
  // The position in both arrays is the counter's index, so the order is part of what is tested.
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(stat_counter_name(i), names[i]);
    EXPECT_EQ(std::string(stat_counter_help(i)), std::string(names[i]) + " - " + helps[i]);
  }
  // 14 is the first index past the end. Outside the range both functions give an empty string, not
  // null, so callers can print the result unchecked.
  for (int outside : {-1, 14, 1000}) {
    EXPECT_STREQ(stat_counter_name(outside), "");
    EXPECT_STREQ(stat_counter_help(outside), "");
  }
}

TEST(Statistics, FourProcessesAddAnExactSum) {
  StatisticsBlock* block = stat_block_open();
  ASSERT_NE(block, nullptr);
  // Seven characters and the terminating zero make the eight bytes compared.
  EXPECT_EQ(std::memcmp(block->version, "1.32 32", 8), 0);
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // nothing is reallocated under them.
  std::vector<test::ProbeResult> results(4);
  for (int p = 0; p < 4; ++p)
    threads.emplace_back([&, p] { results[p] = test::run_probe({"stat-add", "6", "25000"}); });
  for (int i = 0; i < 25000; ++i) stat_add(stat_globals_written);  // and this process too
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.exit.success()) << r.err;
  // Four probes and this process add 25000 each, 125000 in all; an increment lost between
  // processes would make it less. The "6" passed to the probes has to be the index of
  // stat_globals_written for this to hold.
  EXPECT_EQ(block->accumulators[stat_globals_written], 5 * 25000);
  for (int i = 0; i < stat_counter_count; ++i) {
    if (i != stat_globals_written) {
      EXPECT_EQ(block->accumulators[i], 0) << i;
    }
  }
  remove_block();
}

TEST(Statistics, BlockOfAnotherVersionIsNotCountedInto) {
  NamedSharedMemory other;
  // The block is made by hand under the name the statistics use, so both the probe and this
  // process find it already there.
  shm_object_name(other.name, kShmStatistics);
  other.size = sizeof(StatisticsBlock);
  ASSERT_TRUE(shm_map(other));
  auto* block = static_cast<StatisticsBlock*>(other.view);
  std::memcpy(block->version, "1.31 32", 8);

  const test::ProbeResult r = test::run_probe({"stat-add", "0", "100"});
  EXPECT_TRUE(r.exit.success()) << "runs on without statistics: " << r.err;
  EXPECT_EQ(r.out, "no statistics\n");
  EXPECT_EQ(block->accumulators[0], 0);
  EXPECT_EQ(stat_block_open(), nullptr);
  // With no usable block the call must simply do nothing, as the unchanged counter below shows.
  stat_add(stat_blocks_read);
  EXPECT_EQ(block->accumulators[0], 0);
  shm_unmap(other);
  remove_block();
}

TEST(Statistics, BlockThatCannotBeViewedIsMessageThirtyFour) {
  NamedSharedMemory small;
  shm_object_name(small.name, kShmStatistics);
  // Too small even for the version and the counters. This raises an exception, whereas a version
  // mismatch returns null and lets the process run on.
  small.size = 16;
  ASSERT_TRUE(shm_map(small));
  try {
    stat_block_open();
    ADD_FAILURE() << "opened a block too small to hold the counters";
  } catch (const exception& e) {
    EXPECT_STREQ(e.what(), "Failed to open common statistics memory area");
  }
  shm_unmap(small);
  remove_block();
}

}  // namespace
}  // namespace kovra
