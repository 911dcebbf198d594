// One flush of the write daemon: the dirty pages copied out of the pool with the backup
// marks of their maps set, the journal made durable up to the changes they hold, the
// copies written through the before-image file into the data files, and only then the
// pages that still equal their copies marked clean.
#pragma once

#include <cstdint>

namespace kovra {

struct BijFile;

// Codes of the flush's own steps, beside those of the before-image file.
enum WdFlushCode : int {
  wd_ok = 0,
  wd_journal_not_durable = 22,  // the journal could not be made durable first
  wd_data_sync_failed = 23,     // a data file written by the apply cannot be synced
  wd_no_map_block = 25,         // a group's map block cannot be read or is no map
};

// One flush, numbered `sequence`; gives 0 or the code of its first failure, and in
// `journalled` (when given) whether it wrote its begin record (anything journalled in the instance). The pool is held (mutex_cache)
// only to take the dirty list with copies of its pages and, at the end, to mark the
// written pages clean; never while files are written. A page changed again meanwhile,
// and every page of a failed flush, stays dirty and in the dirty list.
int wd_write_blocks(BijFile& file, uint32_t sequence, bool* journalled = nullptr);

// Logs "Error in write daemon WDE-%03d" and sets the ServerBlock's error flag, unless it
// is set already (only the first error of a run of failures is logged).
void wd_report_code(int code);

// A flush with its answer: the flush's done record made durable in the journal, then
// ev_wd_done when it gave 0, else ev_wd_failed. A flush that
// succeeds after a logged error logs "Write daemon continue work." and clears the flag.
// An exception is logged and answered as a failure (-1), unless the daemon is stopping:
// then it goes on after the answer. Gives the flush's code.
int wd_flush(BijFile& file);

}  // namespace kovra
