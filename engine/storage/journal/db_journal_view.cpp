/*
 * Reads single records of one journal file back as values, through a descriptor that the whole
 * process shares. Opening answers with the first record position and the start of the last record;
 * a caller then asks for a record by position and follows the previous and next positions that
 * come with it. A record has to frame forwards, meet a framed neighbour or the header backwards,
 * and pass the kind and length check before its body is decoded. The decoded values are pushed on
 * the variable stack, which is put back if decoding fails.
 */
#include "engine/storage/journal/db_journal_view.h"

#include <cstring>
#include <vector>

#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/journal/db_journal_record_body.h"
#include "engine/storage/journal/db_journal_rollback.h"
#include "engine/storage/journal/db_journal_rollback_walk.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

constexpr std::size_t kViewPathLimit = 260;
constexpr std::size_t kBackupDateBytes = 12;

int& view_fd() {
  static int fd = -1;
  return fd;
}

// Asks the file each time instead of keeping the size from the open, so a file that has grown
// since is seen at its present length.
bool view_size(uint64_t& size) {
  int error = 0;
  return view_fd() >= 0 && platform_file_size(view_fd(), size, error);
}

// The fields after the header of a record of `kind`, read from its body.
bool read_fields(uint32_t kind, const unsigned char* record, uint32_t length, std::vector<const Value*>& fields) {
  BodyReader body(record + kJournalHeaderSize, record + length);
  switch (kind) {
    case jrn_tstart_nested:
    case jrn_tcommit:
    case jrn_flush_begin:
    case jrn_flush_done: {
      int32_t level = 0;
      if (!body.i32(level)) return false;
      fields.push_back(rt_var_push_int(level));
      return body.done();
    }
    case jrn_set_full:
    case jrn_increment:
    case jrn_kill_node:
    case jrn_set_new:
    case jrn_kill:
    case jrn_set_delta: {
      RefRecord* ref = db_journal_read_reference(body);
      if (ref == nullptr) return false;
      fields.push_back(reinterpret_cast<const Value*>(ref));
      const Value* first = nullptr;
      const Value* second = nullptr;
      if (kind == jrn_set_delta) {
        if (!db_journal_delta_values(body, &first, &second)) return false;
      } else if (kind != jrn_kill) {
        // Only jrn_set_full reads a second value here, the old one coming first. With the three
        // header fields and the reference, that makes six fields for it, five for a kind with one
        // value and four for jrn_kill.
        if (!body.value(first) || (kind == jrn_set_full && !body.value(second))) return false;
      }
      for (const Value* v : {first, second})
        if (v != nullptr) fields.push_back(v);
      return body.done();
    }
    case jrn_set_bit: {
      // The record stores the position and both bits ahead of the reference, but the fields list
      // the reference first, so all of them are read before anything is added to the list.
      int32_t position = 0;
      uint8_t old_bit = 0, new_bit = 0;
      if (!body.i32(position) || !body.u8(old_bit) || !body.u8(new_bit)) return false;
      RefRecord* ref = db_journal_read_reference(body);
      if (ref == nullptr || !body.done()) return false;
      fields.push_back(reinterpret_cast<const Value*>(ref));
      fields.push_back(rt_var_push_int(position));
      fields.push_back(rt_var_push_int(old_bit != 0 ? 1 : 0));
      fields.push_back(rt_var_push_int(new_bit != 0 ? 1 : 0));
      return true;
    }
    case jrn_backup_mark: {
      uint8_t backup_kind = 0;
      int64_t id = 0;
      char date[kBackupDateBytes];
      // Read at fixed offsets without the body reader. This relies on the earlier check that the
      // record has exactly 41 bytes: the 20-byte header, 1 for the kind, 8 for the id and 12 for
      // the date.
      const unsigned char* at = record + kJournalHeaderSize;
      backup_kind = at[0];
      std::memcpy(&id, at + 1, sizeof id);
      std::memcpy(date, at + 1 + sizeof id, sizeof date);
      fields.push_back(rt_var_push_int(backup_kind));
      // The date may fill all 12 bytes with no terminating zero, hence strnlen. It goes before the
      // id here although it follows it in the record.
      fields.push_back(rt_var_push_bytes(strnlen(date, sizeof date), date));
      fields.push_back(rt_var_push_int64(id));
      return true;
    }
    default: return true;  // the header's fields only
  }
}

// The start of the last record of the view: the one before the file's end, else (a torn
// tail) the last one a forward walk from the header frames. False when none frames.
bool last_record(uint64_t size, uint64_t& start) {
  int error = 0;
  // A copy, because the backward step moves the position it is given and the forward walk below
  // still needs the whole size.
  uint64_t end = size;
  JournalRecordRef record;
  if (db_journal_record_before(view_fd(), end, record, error) == JournalStep::record) {
    start = record.start;
    return true;
  }
  bool found = false;
  for (uint64_t position = kJournalFileHeaderSize;
       db_journal_record_after(view_fd(), size, position, record, error) == JournalStep::record;) {
    start = record.start;
    found = true;
  }
  return found;
}

}  // namespace

bool db_journal_view_check_file(std::string_view path) {
  // A zero byte inside the path would end it early as a C string, and a different file would be
  // checked than the one named.
  return path.size() < kViewPathLimit && path.find('\0') == std::string_view::npos && db_journal_check_file(path);
}

std::string db_journal_view_open(const std::string& path) {
  db_journal_view_close();
  if (path.find('\0') != std::string::npos) return ",";
  int error = 0;
  view_fd() = platform_file_open(path, FileAccess::read_only, error);
  JournalFileHeader header;
  uint64_t size = 0;
  uint64_t last = 0;
  if (view_fd() < 0 || !view_size(size) || size <= kJournalFileHeaderSize ||
      !db_journal_read_header(view_fd(), header, error) || !last_record(size, last)) {
    db_journal_view_close();
    return ",";
  }
  // With a single record both numbers are the same: "4096,4096".
  return std::to_string(kJournalFileHeaderSize) + "," + std::to_string(last);
}

void db_journal_view_close() {
  if (view_fd() >= 0) platform_file_close(view_fd());
  view_fd() = -1;
}

bool db_journal_view_header(JournalViewHeader& out) {
  JournalFileHeader header;
  int error = 0;
  if (view_fd() < 0 || !db_journal_read_header(view_fd(), header, error)) return false;
  out = {header.version, db_journal_header_name(header.previous), db_journal_header_name(header.next),
         header.journal_id};
  return true;
}

bool db_journal_view_record(int64_t position, JournalViewRecord& out) {
  uint64_t size = 0;
  // Compared as signed, so a negative position is refused before the cast below could turn it into
  // a huge offset.
  if (position < int64_t(kJournalFileHeaderSize) || !view_size(size)) return false;
  int error = 0;
  uint64_t next = uint64_t(position);
  JournalRecordRef ref;
  if (db_journal_record_after(view_fd(), size, next, ref, error) != JournalStep::record) return false;
  // The position must also end the record before it (or the header).
  uint64_t previous = uint64_t(position);
  JournalRecordRef before;
  // Bytes in the middle of a record can look like a record by chance; requiring that one also ends
  // here, or that the header does, rules out most such positions.
  const JournalStep back = db_journal_record_before(view_fd(), previous, before, error);
  if (back != JournalStep::record && back != JournalStep::end) return false;
  std::vector<unsigned char> record(ref.length);
  if (!platform_file_read_at(view_fd(), ref.start, record.data(), record.size(), error) ||
      !db_journal_record_sane(record.data(), ref.length))
    return false;
  JournalRecord header;
  std::memcpy(&header, record.data(), sizeof header);
  // Marked before the first push, so a body that fails halfway leaves no values behind on the
  // stack.
  const StackMark mark = rt_var_stack_mark();
  std::vector<const Value*> fields;
  // Kind 3 gives an empty field list but still gets its neighbours' positions, so a caller can
  // step across it.
  if (header.kind != 3) {
    fields = {rt_var_push_int64(header.kind), rt_var_push_int64(header.process_id),
              rt_var_push_int64(header.transaction_id)};
    if (!read_fields(header.kind, record.data(), ref.length, fields)) {
      rt_var_stack_restore(mark);
      return false;
    }
  }
  out.fields = std::move(fields);
  out.previous = back == JournalStep::record ? std::to_string(before.start) : "";
  out.next = next < size ? std::to_string(next) : "";
  return true;
}

}  // namespace kovra
