/*
 * Copies one block into the caller's buffer, from its pool page when that is valid, else straight
 * from the data file, without entering the block in the pool.
 */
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

constexpr const char* kModule = "db_buf_mgr";

}  // namespace

void db_buf_peek_block(int32_t database, uint64_t block, uint8_t* out) {
  BufferPool& p = db_buf_pool_open();
  BlockRef ref{database, block, nullptr};
  const int32_t i = db_buf_lookup(ref);
  // The index test comes first because a negative one must not reach the descriptors; a page found
  // in another state falls through to the file.
  if (i >= 0 && p.descriptors[i].state == buf_valid) {
    ref.page = buf_page(p, i);
    db_buf_copy_page(ref, out);
    return;
  }
  uint64_t offset = 0;
  const int fd = db_config_block_file(database, block, offset);
  int error = 0;
  // Counted before the read, so a failed one counts too.
  stat_add(stat_blocks_read);
  if (!platform_file_read_at(fd, offset, out, kBlockSize, error)) {
    log_write_line("Block %llu of database %d could not be read: %s", static_cast<unsigned long long>(block),
                   int(database), platform_error_text(error).c_str());
    rt_raise_kind(ek_database, kModule, __LINE__);
  }
}

}  // namespace kovra
