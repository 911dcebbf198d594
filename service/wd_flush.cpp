#include "service/wd_flush.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <tuple>
#include <vector>

#include "engine/core/kvr_scope_guard.h"
#include "engine/core/rt_error.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/shared/db_event.h"
#include "engine/core/db_exception.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/files/db_write_flush.h"
#include "service/daemon_build.h"
#include "service/wd_bij.h"

namespace kovra {

namespace {

struct PageCopy {
  int32_t index;
  int32_t database;
  uint64_t block;
  std::array<uint8_t, kBlockSize> image;
};

// The page of a group's map block, read into the pool when it is not there; null when
// it cannot be read or is no map.
uint8_t* map_page(BufferPool& pool, int32_t database, uint64_t map_block) {
  BlockRef ref{database, map_block, nullptr};
  int32_t index = db_buf_lookup(ref);
  if (index < 0) {
    try {
      db_buf_ref_fetch(ref);
    } catch (const mexception&) {
      return nullptr;
    }
    db_buf_unpin(1, &ref);
    index = db_buf_lookup(ref);
  }
  if (index < 0 || db_block_type(buf_page(pool, index)) != blk_mb_map) return nullptr;
  return buf_page(pool, index);
}

// Sets the backup mark of every taken block, and of the map itself, in the map pages of
// their groups and queues those maps, so they are written in this flush too.
int mark_maps(BufferPool& pool, const std::vector<int32_t>& taken) {
  std::vector<std::pair<int32_t, uint64_t>> blocks;
  for (const int32_t index : taken) blocks.emplace_back(pool.descriptors[index].database, pool.descriptors[index].block);
  std::sort(blocks.begin(), blocks.end());
  for (size_t k = 0; k < blocks.size();) {
    const auto [database, block] = blocks[k];
    const uint64_t map_block = db_mb_map_of(block);
    uint8_t* map = map_page(pool, database, map_block);
    if (!map) return wd_no_map_block;
    db_map_entry(map, 0)[1] = kBackupMark;
    for (; k < blocks.size() && blocks[k].first == database && db_mb_map_of(blocks[k].second) == map_block; ++k)
      db_map_entry(map, blocks[k].second - map_block)[1] = kBackupMark;
    db_block_set_stored_crc(map, 0);
    db_buf_queue_ref(BlockRef{database, map_block, nullptr});
  }
  return wd_ok;
}

// The write daemon's copies of the pages it writes, kept from flush to flush: a flush
// made while every change waits does not fault fresh memory in page by page.
std::vector<PageCopy>& copy_buffer() {
  static std::vector<PageCopy> copies;
  return copies;
}

// The dirty list with the maps of its groups, a copy of each page in (database, block)
// order, and the journal position that covers every change the copies hold. The
// flush's begin record goes into the journal while no change can be made, so every
// change journalled before it is in these copies or in the files; while nothing at all
// has been journalled since the instance started there is nothing to cover, and while
// the start's recovery runs nothing may be (db_write_flush_unmarked): `journalled` is
// false then. On a failure the list is queued again and nothing is copied.
std::span<const PageCopy> take_copies(uint32_t sequence, uint64_t& journal_end, bool& journalled, int& code) {
  // Room for the begin record first: waiting for it holding mutex_cache would stop every
  // session while the journal daemon does not drain.
  db_journal_reserve(kJournalHeaderSize + sizeof sequence + kJournalFrameTrailer);
  const MutexGuard hold(mutex_cache);
  journalled = db_journal_position() != 0 && !db_write_flush_unmarked();
  if (journalled) db_journal_write_flush_begin(sequence);
  BufferPool& pool = db_buf_pool_open();
  std::vector<int32_t> taken = db_buf_take_dirty();
  code = mark_maps(pool, taken);
  // The maps marked were queued: take them with the rest.
  for (const int32_t index : db_buf_take_dirty()) taken.push_back(index);
  if (code != wd_ok) {
    for (const int32_t index : taken)
      db_buf_queue_ref(BlockRef{pool.descriptors[index].database, pool.descriptors[index].block, nullptr});
    return {};
  }
  // Each page once, in the order of the files: indices are sorted, never the copies.
  const auto place = [&pool](int32_t i) {
    const BufferDescriptor& d = pool.descriptors[i];
    return std::tuple(d.database, d.block, i);
  };
  std::sort(taken.begin(), taken.end(), [&place](int32_t a, int32_t b) { return place(a) < place(b); });
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  std::vector<PageCopy>& copies = copy_buffer();
  if (copies.size() < taken.size()) copies.resize(taken.size());
  for (size_t k = 0; k < taken.size(); ++k) {
    const BufferDescriptor& d = pool.descriptors[taken[k]];
    PageCopy& c = copies[k];
    c.index = taken[k];
    c.database = d.database;
    c.block = d.block;
    std::memcpy(c.image.data(), buf_page(pool, taken[k]), kBlockSize);
  }
  journal_end = db_journal_position();
  return std::span<const PageCopy>(copies.data(), taken.size());
}

// The records, the complete header, then the apply into the data files.
int write_through_bij(BijFile& file, std::span<const PageCopy> copies) {
  if (const int code = wd_bij_begin(file)) return code;
  for (const PageCopy& c : copies) {
    const int failure = db_block_type(c.image.data()) == blk_mb_map ? 18 : 16;
    if (const int code = wd_bij_append(file, c.database, c.block, c.image.data(), failure)) return code;
  }
  if (const int code = wd_bij_complete(file)) return code;
  return wd_bij_recover(file, false);
}

// Marks clean each page that still holds its block and equals its copy when the copies
// reached the files; every other page goes back into the dirty list.
void settle(std::span<const PageCopy> copies, bool written) {
  const MutexGuard hold(mutex_cache);
  BufferPool& pool = db_buf_pool_open();
  for (const PageCopy& c : copies) {
    const BufferDescriptor& d = pool.descriptors[c.index];
    if (d.database != c.database || d.block != c.block) continue;
    if (written && std::memcmp(buf_page(pool, c.index), c.image.data(), kBlockSize) == 0)
      db_buf_mark_clean(c.index);
    else
      db_buf_queue_ref(BlockRef{c.database, c.block, nullptr});
  }
  if (written) stat_add(stat_blocks_written, int32_t(copies.size()));
}

std::atomic_ref<int32_t> error_flag() { return std::atomic_ref<int32_t>(shm_server_block_held()->write_daemon_error); }

}  // namespace

int wd_write_blocks(BijFile& file, uint32_t sequence, bool* journalled) {
  uint64_t journal_end = 0;
  int code = wd_ok;
  bool begun = false;
  const std::span<const PageCopy> copies = take_copies(sequence, journal_end, begun, code);
  if (journalled) *journalled = begun;
  if (code != wd_ok) {
    wd_report_code(code);
    return code;
  }
  if (copies.empty()) return wd_ok;
  // From here the taken pages are out of the dirty list: no stop may cut the flush
  // short before they are clean or queued again.
  const DaemonStopShield shield;
  {
    const OnError undo([&] { settle(copies, false); });
    // A block never reaches its file before the journal records of its changes.
    if (db_journal_wait_durable(journal_end)) {
      code = write_through_bij(file, copies);
    } else {
      code = wd_journal_not_durable;
      wd_report_code(code);
    }
  }
  settle(copies, code == wd_ok);
  return code;
}

namespace {

int certify(uint32_t sequence) {
  // Until its done record is durable the flush does not count: a start after a crash
  // undoes every transaction committed after its begin record.
  db_journal_write_flush_done(sequence);
  if (db_journal_wait_durable(db_journal_position())) return wd_ok;
  wd_report_code(wd_journal_not_durable);
  return wd_journal_not_durable;
}

}  // namespace

void wd_report_code(int code) {
  int32_t clear = 0;
  if (error_flag().compare_exchange_strong(clear, 1)) log_write_line("Error in write daemon WDE-%03d", code);
}

int wd_flush(BijFile& file) {
  int code = wd_ok;
  const uint32_t sequence = db_write_flush_begin();
  try {
    bool journalled = false;
    code = wd_write_blocks(file, sequence, &journalled);
    if (code == wd_ok && journalled) code = certify(sequence);
  } catch (const std::exception&) {
    db_write_flush_end(sequence, false);
    rt_event_raise(ev_wd_failed);
    if (daemon_stopping()) throw;
    try {
      throw;
    } catch (const exception& e) {
      log_write_line("Write daemon failed: %s", e.what());
    } catch (const std::exception&) {
      log_write_line("Write daemon failed.");
    }
    return -1;
  }
  if (code == wd_ok && error_flag().exchange(0) != 0) log_write_line("Write daemon continue work.");
  db_write_flush_end(sequence, code == wd_ok);
  rt_event_raise(code == wd_ok ? ev_wd_done : ev_wd_failed);
  return code;
}

}  // namespace kovra
