// Blocks read once without taking pool pages (db_buf_read_blocks): the pool's copy of a
// block when it has one, else the data file's bytes, a run of adjacent blocks in one read.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/shared/db_stat.h"
#include "platform/error_text.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_buf_read";

[[noreturn]] void read_failed(int32_t database, uint64_t block, const std::string& reason) {
  const DatabaseEntry* entry = db_config_entry(database);
  log_write_line("Failed to read block %llu of database %s: %s", static_cast<unsigned long long>(block),
                 entry ? entry->name : "?", reason.c_str());
  rt_raise_kind(ek_database, kModule, __LINE__);
}

// Copies the block from its pool page; false when the pool does not hold it (valid).
bool copy_from_pool(BufferPool& pool, int32_t database, uint64_t block, uint8_t* out) {
  BlockRef ref{database, block, nullptr};
  const int32_t index = db_buf_lookup(ref);
  if (index < 0) return false;
  ref.page = buf_page(pool, index);
  if (!db_buf_pin_held(ref)) return false;
  db_buf_copy_page(ref, out);
  db_buf_unpin(1, &ref);
  return true;
}

void check_crc(int32_t database, uint64_t block, const uint8_t* bytes) {
  const uint32_t stored = db_block_stored_crc(bytes);
  if (stored == 0) return;
  const uint32_t computed = db_block_crc_of(bytes);
  if (stored == computed) return;
  char reason[80];
  std::snprintf(reason, sizeof reason, "checksum %08x stored, %08x computed", stored, computed);
  read_failed(database, block, reason);
}

}  // namespace

void db_buf_read_blocks(int32_t database, const uint64_t* blocks, int32_t count, uint8_t* out) {
  if (count <= 0) return;
  if (!db_config_entry(database)) rt_raise_mcode(26, ek_namespace, kModule, __LINE__);
  BufferPool& pool = db_buf_pool_open();
  db_buf_wait_write_freeze();
  // The positions in ascending block order; a run of them read into `staging` when their
  // places in `out` do not follow one another.
  std::vector<int32_t> order(static_cast<size_t>(count));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [blocks](int32_t a, int32_t b) { return blocks[a] < blocks[b]; });
  thread_local std::vector<uint8_t> staging;
  for (int32_t k = 0; k < count;) {
    const uint64_t first = blocks[order[k]];
    if (copy_from_pool(pool, database, first, out + size_t(order[k]) * kBlockSize)) {
      ++k;
      continue;
    }
    uint64_t offset = 0;
    const int fd = db_config_block_file(database, first, offset);
    int32_t n = 1;
    bool in_place = true;
    for (; k + n < count && blocks[order[k + n]] == first + uint64_t(n); ++n) {
      BlockRef next{database, first + uint64_t(n), nullptr};
      uint64_t next_offset = 0;
      if (db_buf_lookup(next) >= 0 || db_config_block_file(database, next.block, next_offset) != fd ||
          next_offset != offset + uint64_t(n) * kBlockSize)
        break;
      in_place = in_place && order[k + n] == order[k] + n;
    }
    const size_t bytes = size_t(n) * kBlockSize;
    if (!in_place && staging.size() < bytes) staging.resize(bytes);
    uint8_t* into = in_place ? out + size_t(order[k]) * kBlockSize : staging.data();
    int error = 0;
    const bool read = platform_file_read_at(fd, offset, into, bytes, error);
    stat_add(stat_blocks_read, n);
    if (!read) read_failed(database, first, platform_error_text(error));
    for (int32_t j = 0; j < n; ++j) {
      uint8_t* block = out + size_t(order[k + j]) * kBlockSize;
      if (!in_place) std::memcpy(block, into + size_t(j) * kBlockSize, kBlockSize);
      check_crc(database, first + uint64_t(j), block);
    }
    k += n;
  }
}

}  // namespace kovra
