// Journal files for tests: records with a sequence number in their body, files made of
// them, chains linked both ways, and reading a chain back from its newest file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "platform/file_io.h"

namespace kovra::test {

inline constexpr int64_t kMarker = -1;      // a marker record among sequence numbers
inline constexpr int64_t kFlushBegin = -3;  // a write flush's begin record
inline constexpr int64_t kFlushDone = -4;   // and its done record

// The kind of the record that stands for `sequence`.
inline uint32_t journal_record_kind(int64_t sequence) {
  switch (sequence) {
    case kMarker: return jrn_marker;
    case kFlushBegin: return jrn_flush_begin;
    case kFlushDone: return jrn_flush_done;
    default: return jrn_set_new;
  }
}

// One framed record: a marker for kMarker, a flush record (body 0) for kFlushBegin and
// kFlushDone, else a 28-byte record (`jrn_set_new`) whose body is the sequence number.
inline std::string journal_record(int64_t sequence) {
  const uint32_t kind = journal_record_kind(sequence);
  const uint32_t length = kind == jrn_marker ? 20 : kind == jrn_set_new ? 28 : 24;
  std::string bytes(length + 4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  std::memcpy(bytes.data() + 4, &kind, 4);
  if (kind == jrn_set_new) std::memcpy(bytes.data() + 20, &sequence, 8);
  std::memcpy(bytes.data() + length, &length, 4);
  return bytes;
}

inline void write_journal_file(const std::string& path, const std::string& previous, const std::string& next,
                               const std::vector<int64_t>& records, int64_t journal_id = 7) {
  JournalFileHeader header = db_journal_header_make(previous, journal_id);
  std::memcpy(header.next, next.data(), next.size());
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  for (int64_t sequence : records) bytes += journal_record(sequence);
  int error = 0;
  platform_file_remove(path, error);
  const int fd = platform_file_create(path, error);
  ScopedFile closer(fd);
  platform_file_write_at(fd, 0, bytes.data(), bytes.size(), error);
}

struct JournalFileSpec {
  std::string name;
  std::vector<int64_t> records;
};

// Writes the files as one chain, oldest first, each linked to its neighbours.
inline void write_journal_chain(const std::string& folder, const std::vector<JournalFileSpec>& files) {
  for (size_t i = 0; i < files.size(); ++i)
    write_journal_file(folder + files[i].name, i == 0 ? "" : files[i - 1].name,
                       i + 1 == files.size() ? "" : files[i + 1].name, files[i].records);
}

inline JournalFileHeader read_journal_header(const std::string& path) {
  JournalFileHeader header{};
  int error = 0;
  const int fd = platform_file_open(path, FileAccess::read_only, error);
  ScopedFile closer(fd);
  db_journal_read_header(fd, header, error);
  return header;
}

// The records of one file, forwards; a damaged or unreadable body ends the list with -2.
inline std::vector<int64_t> read_journal_records(const std::string& path) {
  std::vector<int64_t> records;
  int error = 0;
  const int fd = platform_file_open(path, FileAccess::read_only, error);
  if (fd < 0) return {-2};
  ScopedFile closer(fd);
  uint64_t size = 0, position = kJournalFileHeaderSize;
  platform_file_size(fd, size, error);
  JournalRecordRef record;
  JournalStep step;
  while ((step = db_journal_record_after(fd, size, position, record, error)) == JournalStep::record) {
    int64_t sequence = record.kind == jrn_marker ? kMarker : record.kind == jrn_flush_begin ? kFlushBegin : kFlushDone;
    if (record.kind == jrn_set_new) platform_file_read_at(fd, record.start + 20, &sequence, 8, error);
    records.push_back(sequence);
  }
  if (step != JournalStep::end) records.push_back(-2);
  return records;
}

struct JournalChainView {
  std::vector<std::string> names;  // oldest first
  std::vector<int64_t> records;    // every file's records in chain order
  bool links_agree = true;         // each next and previous name the neighbour
};

// Walks the previous links from `newest` to the first file, then reads the chain forwards.
inline JournalChainView read_journal_chain(const std::string& folder, const std::string& newest) {
  JournalChainView view;
  for (std::string name = newest; !name.empty() && view.names.size() < 100;) {
    view.names.insert(view.names.begin(), name);
    name = db_journal_header_name(read_journal_header(folder + name).previous);
  }
  for (size_t i = 0; i < view.names.size(); ++i) {
    const JournalFileHeader header = read_journal_header(folder + view.names[i]);
    const std::string expected_next = i + 1 < view.names.size() ? view.names[i + 1] : "";
    if (db_journal_header_name(header.next) != expected_next) view.links_agree = false;
    for (int64_t sequence : read_journal_records(folder + view.names[i])) view.records.push_back(sequence);
  }
  return view;
}

// The records behind the chain's last marker.
inline std::vector<int64_t> records_after_last_marker(const std::vector<int64_t>& records) {
  size_t from = 0;
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i] == kMarker) from = i + 1;
  return {records.begin() + long(from), records.end()};
}

}  // namespace kovra::test
