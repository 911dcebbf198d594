// The instance's event counters, shared by every process, turned into per-second
// rates by the service once a second.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kovra {

enum StatCounter {
  stat_blocks_read = 0,
  stat_blocks_written,
  stat_blocks_allocated,
  stat_blocks_freed,
  stat_datafile_expand_mb,
  stat_globals_read,
  stat_globals_written,
  stat_globals_killed,
  stat_locals_read,
  stat_locals_written,
  stat_locals_killed,
  stat_block_splits,
  stat_journal_bytes_written,
  stat_routines_read,
  stat_counter_count
};

struct StatisticsBlock {
  char version[8];                            // kVersionTag
  int32_t accumulators[stat_counter_count];   // events since the service last took them
  int32_t per_second[stat_counter_count];     // written by the service once a second
};
static_assert(sizeof(StatisticsBlock) == 120);
static_assert(offsetof(StatisticsBlock, accumulators) == 8);
static_assert(offsetof(StatisticsBlock, per_second) == 64);

// Opens the block once per process. The creator zero-fills it and writes the version
// tag; a block with another tag is closed again and the process counts nothing. Null
// when the process runs without statistics. A mapping that cannot be made throws
// message 33; one that cannot be viewed throws message 34.
StatisticsBlock* stat_block_open();
void stat_block_close();

// The block this process counts into, null when it has none: set by stat_block_open
// and stat_block_close, read inline by every count.
inline StatisticsBlock* g_stat_counting_block = nullptr;

// Adds to a counter without a lock; nothing when the process has no statistics or the
// counter is not one of them.
inline void stat_add(StatCounter counter, int32_t amount = 1) {
  StatisticsBlock* block = g_stat_counting_block;
  if (!block || counter < 0 || counter >= stat_counter_count) return;
  std::atomic_ref<int32_t>(block->accumulators[counter]).fetch_add(amount, std::memory_order_relaxed);
}

// Events too frequent for a locked add each (the interpreter's reads and writes of local
// variables at their name sites, the reads and writes of global nodes: a shared counter
// every writer adds to costs each of them the counter's cache line) are counted in the
// process and added to the block a batch at a time; stat_flush_batched adds what is left
// (at the end of every run of M code, and before the block is closed).
// Each counter keeps how many events its batch still has room for: a count is one
// subtraction from memory and a test of its result, the batch added when it reaches zero.
inline constexpr int32_t kStatBatch = 1024;
inline int32_t g_stat_batch_room[stat_counter_count] = {
    kStatBatch, kStatBatch, kStatBatch, kStatBatch, kStatBatch, kStatBatch, kStatBatch,
    kStatBatch, kStatBatch, kStatBatch, kStatBatch, kStatBatch, kStatBatch, kStatBatch};
static_assert(stat_counter_count == 14, "a batch's room for every counter");
void stat_flush_batched();
[[gnu::always_inline]] inline void stat_add_batched(StatCounter counter) {
  if (--g_stat_batch_room[counter] != 0) return;
  g_stat_batch_room[counter] = kStatBatch;
  stat_add(counter, kStatBatch);
}

const char* stat_counter_name(int index);   // empty outside 0 to 13
const char* stat_counter_help(int index);   // empty outside 0 to 13

}  // namespace kovra
