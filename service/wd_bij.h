// The before-image file of the write daemon: every flush first writes the images of its
// blocks here and marks the file complete, then writes them into the data files and marks
// the file clean; a complete (or applying) file found at start is applied again, so a
// data file never holds half of a flush.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kovra {

struct DatabaseTable;

enum BijState : int32_t { bij_clean = 1, bij_writing = 2, bij_complete = 3, bij_applying = 4 };

inline constexpr int32_t kBijVersion = 1;
inline constexpr char kBijSignature[] = "Kovra BIJ File";  // compared with its NUL
inline constexpr size_t kBijHeaderSize = 4096;
inline constexpr size_t kBijRecordSize = 8204;  // int32 database, int64 block, 8192 image
// Header fields (little-endian, read and written with memcpy). Behind the state and the
// count, the zero area holds the database table the flush was made for: its count, an
// MD5 over every name (each NUL-padded to 32 bytes) and as many names as fit, for the log.
inline constexpr size_t kBijVersionAt = 0;
inline constexpr size_t kBijSignatureAt = 4;
inline constexpr size_t kBijStateAt = 260;
inline constexpr size_t kBijCountAt = 264;
inline constexpr size_t kBijDatabaseCountAt = 268;
inline constexpr size_t kBijNamesDigestAt = 272;
inline constexpr size_t kBijNamesAt = 288;
inline constexpr size_t kBijNameWidth = 32;

// Codes beyond the flush and replay codes 1 to 28: replay refusals that leave the file as
// it is (logged with a reason text).
inline constexpr int kBijNamesDiffer = 29;       // the file was written for another table
inline constexpr int kBijBadRecord = 30;         // database, block or block type out of range
inline constexpr int kBijUnmountedRecords = 31;  // records of a database not mounted

struct BijFile {
  int fd = -1;
  std::string path;
  int32_t count = 0;       // records of the flush being written
  int truncations = 0;     // the file is cut behind the records every eighth flush
};

// Opens the file at `path` for reading and writing, made when missing; its descriptor,
// or -1 with "Failed to use BIJ file %s, reason: %s" logged (a missing folder named as
// such).
int wd_bij_open_file(const std::string& path);
// Opens the file into `file` (wd_bij_open_file); on failure sets every database
// read-only and throws `exception` with catalogue message 41. Does nothing when already
// open.
void wd_bij_open(BijFile& file, const std::string& path);
void wd_bij_close(BijFile& file);

// ---- one flush: begin, append each record, complete, then wd_bij_recover(file, false)
// Each gives 0 or the logged error code.

// Writes the writing header (count 0, the table's names) at offset 0. A file that holds
// a complete or applying flush is applied first (wd_bij_recover) and never overwritten
// while that fails; a file whose header is not ours is refused (26 to 28) and kept.
int wd_bij_begin(BijFile& file);
// Writes one record behind the previous ones; `failure_code` (16 for a block, 18 for a
// map block) is logged and given when the write fails.
int wd_bij_append(BijFile& file, int32_t database, uint64_t block, const void* image, int failure_code);
// Syncs the records, cuts the file behind them every eighth flush (19), writes the
// complete header with the count (20, 21) and syncs it.
int wd_bij_complete(BijFile& file);

// Applies a complete or applying file (the start replay, and the apply step of a flush):
// marks it applying, checks every record before writing it (database index below the
// table's count, block inside its extent's current size, block type 1 to 6), writes each
// image with a fresh CRC into its data file, syncs every file touched, then writes the
// clean header. A clean or writing file is reset to clean; an empty one needs nothing.
// With `init`, records of an AutoCreate database are skipped (-init made it afresh).
// Refusals (29 to 31, bad header 26 to 28) log a reason and leave the file unchanged.
int wd_bij_recover(BijFile& file, bool init);

// Logs "Error in write daemon, reason: %s" and sets the ServerBlock's error flag, unless
// it is set already (as wd_report_code of the flush does for codes).
void wd_report_reason(const std::string& text);

// The steps of a flush, by number. 1: records written and synced; 2: complete header
// synced; 3: after each record applied; 4: every record applied and the data files
// synced. Nothing happens at them until a test, or the crash tests' build of the daemon,
// installs an observer (to end the process there).
struct BijFlushSteps {
  std::function<void(int step)> reached;
};
BijFlushSteps& wd_bij_flush_steps();

}  // namespace kovra
