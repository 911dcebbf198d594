// The journal made durable by whoever waits for it: a committer whose record no sync
// under way covers moves what the buffer holds into the current journal file and syncs it
// itself (it leads), so a commit costs one sync and no round trip to the journal daemon.
// It holds the drainer role only for the write, so the next committer writes and begins
// its sync while this one's runs (the kernel lets syncs of one file overlap); a committer
// whose record a sync under way covers waits for that one. The daemon drains whatever
// nobody waits for, under the same role.
#pragma once

#include <cstdint>

namespace kovra {

// The drainer role: one process at a time takes whole records out of the buffer and
// writes them into the file (JournalControl::drainer, taken by compare-exchange of the
// process id, held from the look at what is pending until those records have left the
// buffer). The try takes a free role only; the wait for it looks a few times, then sleeps
// on the word until the release, at most `ms`: true once the role is free (a holder that
// ended is found only when a wait went unanswered, and its role freed then). The take
// waits in such slices until it holds the role.
bool db_journal_drainer_try_take();
void db_journal_drainer_release();
bool db_journal_drainer_wait(int64_t ms);
void db_journal_drainer_take();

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

// Closes the calling thread's own descriptor of the journal file: a process that ends its
// use of the instance (the journal buffer closed) lets the file go.
void db_journal_leader_file_close();

// Waits until everything up to `position` is durable in the journal: when a sync that
// began after the position was written is under way (JournalControl::syncing) it waits
// for that one's answer, else it leads a drain and sync of its own, waiting for the role
// while another drainer writes; without a file open (no journal daemon) it waits for the
// daemon as db_journal_wait_durable does. The safe-point and Ctrl-C checks run between
// slices; a wait for another's sync that a slice leaves unanswered makes it sync itself.
// The leader's records leave the buffer once written, its mutex waits are quiet (no
// freeze parks a holder of the role). A write that fails is cut from the file, its
// records kept in the buffer; a failed write or sync makes every database read-only and
// raises ev_jd_failed, as the daemon's failed flush does.
// False when a flush failed or `limit_ms` (when not negative) passed without the answer.
bool db_journal_sync_to(uint64_t position, int64_t limit_ms);

}  // namespace kovra
