/*
 * Copies single blocks for a backup and keeps their backup marks, byte 1 of the MB map entries, in
 * step with what was copied. rt_backup_copy_block clears a mark and notes it in ClearedMarks
 * within the same cache section. The destructor sets the noted marks again, one MB at a time,
 * unless keep() has emptied the record.
 */
#include "engine/storage/backup/rt_backup_marks.h"

#include <cstring>

#include "engine/storage/base/db_log.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

namespace {

// Puts back the marks of one MB: false when the map could not be fetched.
void set_marks(int32_t database, uint64_t map_block, const std::vector<bool>& bits) {
  const CacheSection section(1);
  BlockRef map{database, map_block, nullptr};
  BlockRefGuard guard(map);
  db_buf_ref_fetch(map);
  db_map_entry(map.page, 0)[1] = kBackupMark;
  for (uint64_t j = 0; j < kBlocksPerMb && map_block + j < bits.size(); ++j)
    if (bits[map_block + j]) db_map_entry(map.page, j)[1] = kBackupMark;
  guard.release(release_changed);
}

}  // namespace

ClearedMarks::~ClearedMarks() {
  if (blocks_.empty()) return;
  const QuietWaits quiet;
  for (const auto& [database, bits] : blocks_) {
    for (uint64_t map_block = 0; map_block < bits.size(); map_block += kBlocksPerMb) {
      bool any = false;
      for (uint64_t j = 0; j < kBlocksPerMb && map_block + j < bits.size() && !any; ++j) any = bits[map_block + j];
      // An MB without a noted mark is passed over, so its map is not fetched for nothing.
      if (!any) continue;
      // A std::exception in one MB is logged and the next MB still tried; leaving the destructor,
      // it would end the process.
      try {
        set_marks(database, map_block, bits);
      } catch (const std::exception&) {
        log_write_line("A failed backup could not set the backup marks of MB %llu of database %d again.",
                       static_cast<unsigned long long>(map_block / kBlocksPerMb), int(database));
      }
    }
  }
}

void ClearedMarks::note(int32_t database, uint64_t block) {
  std::vector<bool>& bits = blocks_[database];
  // Grows by whole MBs: with 128 blocks in each, block 300 gives (300 / 128 + 1) * 128 = 384 bits.
  if (bits.size() <= block) bits.resize((block / kBlocksPerMb + 1) * kBlocksPerMb);
  bits[block] = true;
}

bool rt_backup_copy_block(int32_t database, uint64_t block, bool only_marked, uint8_t* page, ClearedMarks& marks) {
  const CacheSection section(1);
  const uint64_t map_block = db_mb_map_of(block);
  BlockRef map{database, map_block, nullptr};
  BlockRefGuard guard(map);
  db_buf_ref_fetch(map);
  uint8_t& mark = db_map_entry(map.page, block - map_block)[1];
  if (only_marked && mark == 0) {
    guard.release(release_unchanged);
    return false;
  }
  const bool clear = mark != 0;
  if (clear) {
    mark = 0;
    db_block_set_stored_crc(map.page, 0);
    marks.note(database, block);
  }
  // The map's page is already held, so it is copied from there, after the clearing above, and the
  // copy carries its own mark as cleared.
  if (block == map_block)
    std::memcpy(page, map.page, kBlockSize);
  else
    db_buf_peek_block(database, block, page);
  guard.release(clear ? release_changed : release_unchanged);
  return true;
}

std::vector<uint8_t> rt_backup_map_marks(int32_t database, uint64_t map_block) {
  const CacheSection section(1);
  BlockRef map{database, map_block, nullptr};
  BlockRefGuard guard(map);
  db_buf_ref_fetch(map);
  std::vector<uint8_t> result(kBlocksPerMb);
  for (uint64_t j = 0; j < kBlocksPerMb; ++j) result[j] = db_map_entry(map.page, j)[1];
  guard.release(release_unchanged);
  return result;
}

}  // namespace kovra
