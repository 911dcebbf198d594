/*
 * Attaches the process to the instance's shared counter block and moves locally batched counts
 * into it. stat_block_open publishes the mapped block in g_stat_counting_block, which the inline
 * counting functions read; while that pointer is null, counts added to the block are dropped. A
 * close therefore flushes the batches first, while the pointer is still set.
 */
#include "engine/storage/shared/db_stat.h"

#include <cstring>

#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/shared/db_shm.h"

namespace kovra {

namespace {

// Rows are found by StatCounter value, so the table must keep the enum's order. A row missing at
// the end would still compile and leave null pointers.
struct CounterText {
  const char* name;
  const char* help;
};

// Shown by the performance counters as they stand, spellings included.
constexpr CounterText kCounters[stat_counter_count] = {
    {"Blocks read/sec", "Blocks read/sec - this shows the frequency of reading blocks from the database file."},
    {"Blocks write/sec",
     "Blocks write/sec - this shows the frequency of writing blocks to the database file by the write daemon."},
    {"Blocks allocated/sec",
     "Blocks allocated/sec - this shows the frequency of allocating blocks in the database files."},
    {"Blocks freed/sec", "Blocks freed/sec - this shows the frequency of freeing blocks in the database files"},
    {"Datafile expand MB/sec", "Datafile expand MB/sec - this shows a database files expansion speed."},
    {"Globals read/sec", "Globals read/sec - this shows the frequency of global variables reading."},
    {"Globals write/sec", "Globals write/sec - this shows the frequency of global variables writing."},
    {"Globals kill/sec", "Globals kill/sec - this shows the frequency of global variables deletion."},
    {"Locals read/sec", "Locals read/sec - this shows the frequency of local variables reading."},
    {"Locals write/sec", "Locals write/sec - this shows the frequency of local variables writing."},
    {"Locals kill/sec", "Locals kill/sec - this shows the frequency of local variables deletion."},
    {"Block split/sec", "Block split/sec - this shows the frequency of database block splitting."},
    {"Journal write Bytes/sec", "Journal write Bytes/sec - this shows the journal write speed."},
    {"Routine read/sec",
     "Routine read/sec - this shows the frequency of bytecode loading into the routine cache."},
};

struct StatState {
  NamedSharedMemory memory;
  bool opened = false;
};

StatState& stat_state() {
  static StatState state;
  return state;
}

}  // namespace

StatisticsBlock* stat_block_open() {
  StatState& s = stat_state();
  // Also true after a version mismatch: such a process keeps getting null and does not map again
  // until stat_block_close resets the flag.
  if (s.opened) return g_stat_counting_block;
  if (s.memory.name[0] == '\0') shm_object_name(s.memory.name, kShmStatistics);
  s.memory.size = sizeof(StatisticsBlock);
  if (!shm_map(s.memory)) catalogue_throw(33, {});
  // The object was obtained but has no view, so it is given back before the throw. `opened` stays
  // false, and a later call tries again.
  if (!s.memory.view) {
    shm_unmap(s.memory);
    catalogue_throw(34, {});
  }
  auto* block = static_cast<StatisticsBlock*>(s.memory.view);
  if (s.memory.created) {
    std::memset(block, 0, sizeof *block);
    std::memcpy(block->version, kVersionTag, sizeof kVersionTag);
  } else if (std::memcmp(block->version, kVersionTag, sizeof kVersionTag) != 0) {
    shm_unmap(s.memory);
    block = nullptr;
  }
  g_stat_counting_block = block;
  s.opened = true;
  return block;
}

void stat_flush_batched() {
  for (int i = 0; i < stat_counter_count; ++i) {
    // A full room means nothing is pending. With 1000 left, 1024 - 1000 = 24 events are added and
    // the room returns to 1024.
    if (g_stat_batch_room[i] == kStatBatch) continue;
    stat_add(static_cast<StatCounter>(i), kStatBatch - g_stat_batch_room[i]);
    g_stat_batch_room[i] = kStatBatch;
  }
}

void stat_block_close() {
  stat_flush_batched();
  StatState& s = stat_state();
  shm_unmap(s.memory);
  // Later counts find null and do nothing instead of writing through an unmapped address.
  g_stat_counting_block = nullptr;
  s.opened = false;
}

const char* stat_counter_name(int index) {
  return index >= 0 && index < stat_counter_count ? kCounters[index].name : "";
}

const char* stat_counter_help(int index) {
  return index >= 0 && index < stat_counter_count ? kCounters[index].help : "";
}

}  // namespace kovra
