// The journal daemon's work on the chain of journal files: opening the current file by
// following next links, switching to a new file, the marker record, the journal id, and
// a crash-safe truncation that keeps only the records behind the last marker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kovra {

struct ServerBlock;
struct JournalFileHeader;

struct JournalChain {
  ServerBlock* block = nullptr;             // journal folder, prefix, current journal file path
  int fd = -1;                              // the current file, appended at its end
  std::function<int64_t()> new_journal_id;  // a new TransactionId
};

void jd_close(JournalChain& chain);

// Full path of the next new journal file for today.
std::string jd_new_file_name(const JournalChain& chain);

// Writes a header at offset 0 and syncs it; throws message 39 when that fails.
void jd_write_header(int fd, const JournalFileHeader& header);
// Records the new file's name (no folder) as the next file of the current one and syncs
// it; throws message 38 when its header cannot be read, 39 when it cannot be written.
void jd_link_next_file(JournalChain& chain, const std::string& new_path);

// Opens the newest file (or creates today's first one with a fresh header), then
// follows its next links to the end of the chain and makes that file current. Only
// journal names are followed and each file once, so a loop ends. Failures are logged and
// leave no file open (false).
bool jd_open_journal(JournalChain& chain);

// Creates the next file of today, linked both ways with the current one, and makes it
// current. Failures are logged and leave no file open (false).
bool jd_switch_file(JournalChain& chain);

// Appends the 24-byte marker record with `process_id`. A failed write cuts the file back
// to its size before the marker; false with the errno value in `error`.
bool jd_write_marker(JournalChain& chain, int32_t process_id, int& error);

// Stores a new journal id in the current file's header.
bool jd_update_journal_id(JournalChain& chain, int& error);

// Under mutex_journal_file: closes the current file, truncates the chain and opens it
// again. False (logged) when the truncation stopped; nothing was deleted then.
bool jd_truncate(JournalChain& chain);

// The truncation itself, from the chain's newest file `current` (a full path) back to
// the file of the last marker that lies before the begin record of the newest completed
// write flush: that file is replaced by a copy that starts behind the marker and has no
// previous file, and every other journal file of the folder that is not
// part of the chain from there on is deleted. A file of the chain that cannot be opened,
// read or walked, or a copy that cannot be made, stops it before anything is deleted.
bool jd_truncate_chain(const std::string& folder, const std::string& prefix, const std::string& current);

// At the daemon's start: a truncation copy that is complete replaces its original, an
// incomplete one is deleted; other files are left alone.
void jd_finish_truncation(const std::string& folder, const std::string& prefix);

// The steps of a truncation that change a file, numbered 1, 2, 3... Nothing happens at
// them until a test installs an observer (to end the process there).
struct TruncationSteps {
  std::function<void(int step)> reached;
};
TruncationSteps& jd_truncation_steps();

}  // namespace kovra
