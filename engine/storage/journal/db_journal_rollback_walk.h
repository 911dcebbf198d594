// What the rollbacks share: records taken out of the shared buffer, a backward walk of
// one journal file that never uses a record it cannot frame, the sanity check of a
// record's kind and size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/journal/db_journal_file.h"

namespace kovra {

// One record copied out of the buffer or read from a file: its L bytes, no trailer.
using JournalBytes = std::vector<unsigned char>;

// True when the record's kind is 1 to 18 and its length fits the kind: the fixed kinds
// exactly, the data kinds at least their header and an empty reference.
bool db_journal_record_sane(const unsigned char* record, uint32_t length);
// The int32 body of kinds 2 and 6 (0 for a record too short to have one).
int32_t db_journal_record_level(const JournalBytes& record);
uint32_t db_journal_record_kind(const JournalBytes& record);
int64_t db_journal_record_tx(const JournalBytes& record);
uint32_t db_journal_record_pid(const JournalBytes& record);

// A journal file walked backwards from a position, newest record first.
class JournalFileWalk {
 public:
  JournalFileWalk() = default;
  JournalFileWalk(const JournalFileWalk&) = delete;
  JournalFileWalk& operator=(const JournalFileWalk&) = delete;
  ~JournalFileWalk();

  // Opens the file and reads its header; the walk starts at the file's end. False,
  // logged, when it cannot be opened or is not a journal file.
  bool open(const std::string& path);
  // The same for a file the caller opened (the walk closes it), starting at `end` (the
  // file's size when that is smaller).
  bool adopt(const std::string& path, int fd, uint64_t end);
  // The next record backwards into `record`: JournalStep::record, or end at the header.
  // Bytes whose lengths do not frame records (a torn tail, a torn write followed by
  // later records) are logged and stepped over to the last record that a forward walk
  // from the header frames; damaged only when nothing before them does, failed when a
  // read fails. A record of an unknown kind or a size its kind cannot have is damaged.
  JournalStep previous(JournalBytes& record);
  // The previous file's name from the header (empty for the first file).
  std::string previous_name() const;
  const std::string& path() const { return path_; }
  // Where the record `previous` gave last starts.
  uint64_t position() const { return end_; }

 private:
  bool skip_damage();
  int fd_ = -1;
  std::string path_;
  JournalFileHeader header_{};
  uint64_t end_ = 0;
};

// The full path of a journal file named in a header: JournalDir + name.
std::string db_journal_dir_path(const std::string& name);

}  // namespace kovra
