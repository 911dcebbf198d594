/*
 * Carries the id generator over a restart by walking the journal files' headers and raising the
 * generator's two halves in shared memory. Both functions need a held ServerBlock. A step that
 * fails ends the walk quietly, with whatever was found until then.
 */
#include "service/svc_main_journal.h"

#include <cstring>
#include <set>
#include <string>

#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

bool read_header(const std::string& path, JournalFileHeader& header) {
  int error = 0;
  const int fd = platform_file_open(path, FileAccess::read_only, error);
  if (fd < 0) return false;
  const bool ok = db_journal_read_header(fd, header, error);
  platform_file_close(fd);
  return ok;
}

}  // namespace

void svc_read_journal_id() {
  ServerBlock* block = shm_server_block_held();
  const std::string folder = block->journal_dir;  // ends with "/"
  std::string name = db_journal_find_last_file(folder, block->journal_prefix);
  if (name.empty()) return;
  const std::string current = folder + name;
  if (current.size() >= sizeof block->current_journal) return;
  std::memcpy(block->current_journal, current.c_str(), current.size() + 1);
  JournalFileHeader header{};
  if (!read_header(current, header)) return;
  // The starting file counts as seen, so a link back to it ends the walk instead of looping.
  std::set<std::string> seen = {name};
  for (;;) {
    name = db_journal_header_name(header.next);
    if (name.empty() || !seen.insert(name).second) break;
    JournalFileHeader next{};
    // Read into a separate header, so a failure here keeps the last good one.
    if (!read_header(folder + name, next)) break;
    header = next;
  }
  if (header.journal_id != 0) svc_restore_journal_id(header.journal_id);
}

void svc_restore_journal_id(int64_t journal_id) {
  ServerBlock* block = shm_server_block_held();
  // The high half is the seconds, the low half the counter: 0x0000000500000007 gives 5 and 7. A
  // generator at 4/9 becomes 5/7, one at 5/3 becomes 5/7, and one at 6/1 stays.
  const uint32_t seconds = uint32_t(uint64_t(journal_id) >> 32);
  const uint32_t counter = uint32_t(uint64_t(journal_id));
  mutex_acquire(mutex_tsn);
  if (seconds > uint32_t(block->tsn_second)) {
    block->tsn_second = int32_t(seconds);
    block->tsn_counter = int32_t(counter);
  } else if (seconds == uint32_t(block->tsn_second) && counter > uint32_t(block->tsn_counter)) {
    block->tsn_counter = int32_t(counter);
  }
  mutex_release(mutex_tsn);
}

}  // namespace kovra
