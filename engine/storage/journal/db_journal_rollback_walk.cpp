/*
 * Walks a journal file from its newest record to its oldest and tells whether a record's kind and
 * length go together. open or adopt has to succeed first: they set the descriptor, the header and
 * end_, the position the walk has reached. Each step backwards takes the record that ends at end_,
 * copies its bytes out and checks them, with a forward walk from the header as the fallback when
 * the lengths there frame nothing. The getters then pick fields out of the copied bytes at fixed
 * offsets.
 */
#include "engine/storage/journal/db_journal_rollback_walk.h"

#include <cerrno>
#include <cstring>

#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_util_path.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

// Copied with memcpy because the offsets need not be aligned for T, as with the int64 at 12. No
// bounds are checked: the caller must know that sizeof(T) bytes follow `at`.
template <class T>
T field(const unsigned char* record, size_t at) {
  T x;
  std::memcpy(&x, record + at, sizeof x);
  return x;
}

// The smallest data record: the header, an empty namespace and name, no subscripts.
constexpr uint32_t kSmallestReference = 2 + 2 + 1;

}  // namespace

bool db_journal_record_sane(const unsigned char* record, uint32_t length) {
  // Tested before the kind is read, so a buffer shorter than a header is not looked into.
  if (length < kJournalHeaderSize || length > kJournalRecordLimit) return false;
  switch (field<uint32_t>(record, 4)) {
    case jrn_tstart:
    case jrn_rollback_mark:
    case jrn_marker:
    case jrn_tcommit_revoked:
      return length == kJournalHeaderSize;
    case jrn_tstart_nested:
    case jrn_tcommit:
    case jrn_flush_begin:
    case jrn_flush_done:
      return length == kJournalHeaderSize + 4;
    case jrn_backup_mark:
      return length == 41;
    case 3:
    case 9:
    case jrn_padding:
      return true;  // reserved, or bytes voided: skipped by every walk
    case jrn_set_bit:
      // 26 is the 20-byte header plus the int32 position and the two bit bytes stored before the
      // reference; the shortest record accepted has 26 + 5 = 31 bytes.
      return length >= 26 + kSmallestReference;
    case jrn_kill:
      return length >= kJournalHeaderSize + kSmallestReference;
    case jrn_set_full:
    case jrn_increment:
    case jrn_kill_node:
    case jrn_set_new:
    case jrn_set_delta:
      return length >= kJournalHeaderSize + kSmallestReference + 2;
    default:
      return false;
  }
}

uint32_t db_journal_record_kind(const JournalBytes& record) { return field<uint32_t>(record.data(), 4); }
uint32_t db_journal_record_pid(const JournalBytes& record) { return field<uint32_t>(record.data(), 8); }
int64_t db_journal_record_tx(const JournalBytes& record) { return field<int64_t>(record.data(), 12); }
// The kind is not looked at: for a data record this returns the first four bytes of its body, so
// callers test the kind first.
int32_t db_journal_record_level(const JournalBytes& record) {
  return record.size() >= kJournalHeaderSize + 4 ? field<int32_t>(record.data(), kJournalHeaderSize) : 0;
}

JournalFileWalk::~JournalFileWalk() { platform_file_close(fd_); }

bool JournalFileWalk::open(const std::string& path) {
  int error = 0;
  const int fd = platform_file_open(path, FileAccess::read_only, error);
  if (fd < 0) {
    log_write_line("Rollback cannot open journal file %s, reason: %s", path.c_str(),
                   db_journal_error_text(error).c_str());
    return false;
  }
  return adopt(path, fd, UINT64_MAX);
}

bool JournalFileWalk::adopt(const std::string& path, int fd, uint64_t end) {
  platform_file_close(fd_);
  // From here the walk owns fd, even when adopt fails, so the caller must not close it.
  fd_ = fd;
  path_ = path;
  int error = 0;
  uint64_t size = 0;
  if (fd_ < 0 || !db_journal_read_header(fd_, header_, error) || !platform_file_size(fd_, size, error)) {
    log_write_line("Rollback cannot read journal file %s, reason: %s", path.c_str(),
                   db_journal_error_text(error == 0 ? EBADF : error).c_str());
    platform_file_close(fd_);
    fd_ = -1;
    return false;
  }
  // open passes UINT64_MAX and so gets the size; an end of 9000 in a file of 8000 bytes becomes
  // 8000 too.
  end_ = end < size ? end : size;
  return true;
}

std::string JournalFileWalk::previous_name() const { return db_journal_header_name(header_.previous); }

// The last record end at or before end_ that a forward walk from the header reaches
// with every record framed; moves end_ there. False when that is end_ itself or less
// than a record.
bool JournalFileWalk::skip_damage() {
  uint64_t position = kJournalFileHeaderSize, good = kJournalFileHeaderSize;
  JournalRecordRef record;
  int error = 0;
  while (db_journal_record_after(fd_, end_, position, record, error) == JournalStep::record) good = position;
  // The forward walk came as far as end_, so there is nothing to step over and a second try would
  // fail alike.
  if (good >= end_) return false;
  log_write_line("Journal file %s: bytes %llu to %llu do not frame records; rollback goes on before them.",
                 path_.c_str(), static_cast<unsigned long long>(good), static_cast<unsigned long long>(end_));
  end_ = good;
  return true;
}

JournalStep JournalFileWalk::previous(JournalBytes& bytes) {
  if (fd_ < 0) return JournalStep::failed;
  JournalRecordRef record;
  int error = 0;
  JournalStep step = db_journal_record_before(fd_, end_, record, error);
  // Tried once more from the lowered end_, which is the end of the file header when no record is
  // framed at all.
  if (step == JournalStep::damaged && skip_damage()) step = db_journal_record_before(fd_, end_, record, error);
  if (step != JournalStep::record) {
    if (step == JournalStep::damaged)
      log_write_line("Journal file %s: no record frames the bytes before %llu.", path_.c_str(),
                     static_cast<unsigned long long>(end_));
    return step;
  }
  bytes.resize(record.length);
  if (!platform_file_read_at(fd_, record.start, bytes.data(), record.length, error)) return JournalStep::failed;
  if (!db_journal_record_sane(bytes.data(), record.length)) {
    log_write_line("Journal file %s: the record at %llu has kind %u and %u bytes, which do not go together.",
                   path_.c_str(), static_cast<unsigned long long>(record.start), record.kind, record.length);
    return JournalStep::damaged;
  }
  return JournalStep::record;
}

std::string db_journal_dir_path(const std::string& name) {
  return util_join_path(shm_server_block_held()->journal_dir, name);
}

}  // namespace kovra
