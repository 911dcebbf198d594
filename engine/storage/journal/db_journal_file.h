// Journal files: names, the 4096-byte header that links a file to its neighbours in
// the chain, and walking the framed records of a file's body in either direction with
// every length checked before it is trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/storage/journal/db_journal.h"

namespace kovra {

inline constexpr size_t kJournalFileHeaderSize = 4096;
inline constexpr size_t kJournalNameField = 256;
inline constexpr char kJournalSignature[] = "kvrjrnl";
inline constexpr char kJournalCopySuffix[] = ".tr";  // a truncation copy

#pragma pack(push, 1)
struct JournalFileHeader {
  int32_t version;                    // 1
  char previous[kJournalNameField];   // name and extension, empty in the first file
  char next[kJournalNameField];       // empty in the last file
  char signature[8];                  // kJournalSignature
  int64_t journal_id;                 // renewed after every flush into the file
  char zero[3564];
};
#pragma pack(pop)
static_assert(sizeof(JournalFileHeader) == kJournalFileHeaderSize);
static_assert(offsetof(JournalFileHeader, next) == 260);
static_assert(offsetof(JournalFileHeader, signature) == 516);
static_assert(offsetof(JournalFileHeader, journal_id) == 524);

// A journal file's name: prefix, "YYYY-MM-DD.", then a sequence of three or more digits.
struct JournalFileName {
  int year = 0, month = 0, day = 0;
  int64_t sequence = 0;
};
// Parses a name (no folder) of the journal pattern; false for anything else, ".tr"
// copies included.
bool db_journal_parse_name(const std::string& name, const std::string& prefix, JournalFileName& parsed);
// prefix + "%04d-%02d-%02d.%03lld".
std::string db_journal_file_name(const std::string& prefix, const JournalFileName& name);

// The name (no folder) of the newest journal file in `folder`: the greatest date, then
// the greatest sequence of that day. Empty when there is none.
std::string db_journal_find_last_file(const std::string& folder, const std::string& prefix);
// The name of the next new file of the given day: one more than the day's greatest
// sequence, 1 when the day has none.
std::string db_journal_new_file_name(const std::string& folder, const std::string& prefix, int year,
                                     int month, int day);
// Today's local date.
void db_journal_today(int& year, int& month, int& day);

// A zeroed header: version 1, the signature, the previous name (cut to 255 bytes) and id.
JournalFileHeader db_journal_header_make(const std::string& previous, int64_t journal_id);
// A name field as text, up to its NUL.
std::string db_journal_header_name(const char (&field)[kJournalNameField]);
// What is wrong with a file that is not a sound journal file, given in `error` in place
// of an errno value (negative, so never one).
enum JournalFault : int {
  jf_short = -1,      // shorter than a journal header
  jf_signature = -2,  // no journal signature: not a journal file
  jf_version = -3,    // a version this system does not read
  jf_names = -4,      // a previous or next name field that holds no name
  jf_records = -5,    // lengths that do not frame records
  jf_link = -6,       // named by its neighbour with no journal file name, or twice
};

// The reason text of a journal file operation's `error`: a JournalFault, else the
// system's text of the errno value.
std::string db_journal_error_text(int error);

// Reads the header at offset 0; a short file or one whose version, signature or name
// fields are not a journal header's gives false with its JournalFault.
bool db_journal_read_header(int fd, JournalFileHeader& header, int& error);
bool db_journal_write_header(int fd, const JournalFileHeader& header, int& error);
// Rewrites the one field in place.
bool db_journal_write_next(int fd, const std::string& next, int& error);
bool db_journal_write_journal_id(int fd, int64_t journal_id, int& error);

// One framed record of a file's body: `length` bytes from `start`, then its copy.
struct JournalRecordRef {
  uint64_t start = 0;
  uint32_t length = 0;
  uint32_t kind = 0;
};
enum class JournalStep {
  record,   // `record` is filled and the position moved past it
  end,      // no record left in that direction
  damaged,  // the lengths do not frame a record: the walk cannot go on
  failed,   // a read failed (`error`)
};
// Forwards: the record at `position` of a file of `size` bytes; `position` moves behind
// its trailing length.
JournalStep db_journal_record_after(int fd, uint64_t size, uint64_t& position, JournalRecordRef& record,
                                    int& error);
// Backwards: the record whose trailing length ends at `end`; `end` moves to its start.
JournalStep db_journal_record_before(int fd, uint64_t& end, JournalRecordRef& record, int& error);

}  // namespace kovra
