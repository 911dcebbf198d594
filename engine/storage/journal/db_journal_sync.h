// The journal made durable by whoever waits for it: a committer that finds no drain under
// way moves what the buffer holds into the current journal file and syncs it itself (it
// leads), so a commit costs one sync and no round trip to the journal daemon; committers
// that arrive during that sync wait for it and the next leader takes, with one sync, all
// that arrived meanwhile. The daemon drains whatever nobody waits for, under the same role.
#pragma once

#include <cstdint>

namespace kovra {

// The drainer role: one process at a time takes whole records out of the buffer and
// writes them into the file (JournalControl::drainer, taken by compare-exchange of the
// process id, held from the look at what is pending until those records have left the
// buffer). A holder that ended is taken over by the next taker.
bool db_journal_drainer_try_take();
void db_journal_drainer_release();

// Holds the role while it lives; `held()` says whether the try took it.
class JournalDrainer {
 public:
  JournalDrainer() : held_(db_journal_drainer_try_take()) {}
  ~JournalDrainer() {
    if (held_) db_journal_drainer_release();
  }
  JournalDrainer(const JournalDrainer&) = delete;
  JournalDrainer& operator=(const JournalDrainer&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// The journal daemon, holding mutex_journal_file, after it opened, switched, truncated
// or closed its current file: leaders open the file anew (`open`: whether the daemon has
// one now; without one nobody leads).
void db_journal_file_changed(bool open);

// Waits until everything up to `position` is durable in the journal, leading the drain
// and sync whenever no other drainer runs and the daemon has a file open, else waiting
// for the answer as db_journal_wait_durable does (the safe-point and Ctrl-C checks between
// slices). The leader's records leave the buffer once written (no copy: a failed sync
// reads them back from the file), its mutex waits are quiet (no freeze parks a holder of
// the role). A write or sync that fails makes every database read-only and raises
// ev_jd_failed, as the daemon's failed flush does, the records put back in front of the
// buffer.
// False when a flush failed or `limit_ms` (when not negative) passed without the answer.
bool db_journal_sync_to(uint64_t position, int64_t limit_ms);

}  // namespace kovra
