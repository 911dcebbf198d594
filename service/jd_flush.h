// The journal daemon's work on the journal buffer: deciding when a flush is due, moving
// the buffer's records to the end of the current journal file, syncing them before the
// answer, and the marker and journal id that follow a flush.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "engine/storage/shared/db_mutex.h"
#include "service/jd_files.h"

namespace kovra {

struct JournalDaemon {
  JournalChain chain;
  int64_t last_flush_ms = 0;  // monotonic; when the buffer was attached and at every flush
  int64_t id_written_ms = 0;  // monotonic; when the journal id was last stored in the header
  uint64_t since_marker = 0;  // bytes written since the last marker record
  bool log_once = true;       // a file error is logged once per streak of failures
  // The records taken out of the buffer and not yet synced: while in_file, the bytes
  // from unsynced_at in the current file (no copy: a failed sync reads them back from
  // the file, puts them in front of the buffer and cuts them from the file).
  uint64_t unsynced_at = 0;
  uint64_t unsynced_bytes = 0;
  uint64_t unsynced_end = 0;  // the position at their end
  uint32_t unsynced_file = 0;  // the file's state (JournalControl::file_state) then
  bool in_file = false;
  // Records a failed sync cut from the file that found no room in the buffer: the next
  // flush writes them first.
  std::vector<unsigned char> kept;
  // The sync of the first `bytes` of those unsynced records (to the position `end`) that
  // runs on a thread of its own while the flush drains on, when one runs: it makes them
  // durable once the flush has seen it end.
  struct Behind {
    std::thread thread;
    std::atomic<bool> ended{false};
    bool synced = false;
    bool failed = false;  // seen to have failed, until the flush has put its records back
    uint64_t bytes = 0;
    uint64_t end = 0;
    ~Behind() {
      if (thread.joinable()) thread.join();
    }
  } behind;
};

// The process's daemon state.
JournalDaemon& journal_daemon();

// What jd_wait_for_work asks for: 0 nothing due, else the action's code.
enum JdAction : int {
  jd_idle = 0,
  jd_do_flush = 2,
  jd_do_exit,
  jd_do_switch,
  jd_do_truncate,
  jd_do_reopen,
  jd_do_close,
  jd_do_nothing,
};

// Waits on the daemon's slots for a window of 2 s: gives the action of a raised slot,
// a flush when records have waited more than 2 s since the last flush, or at the
// window's end a flush when the buffer is at least 1/16 full; else jd_idle.
int jd_wait_for_work(JournalDaemon& jd);

enum class JdFlush { empty, flushed, failed };
// Writes the records the buffer holds now to the end of the current journal file and
// takes them out of the buffer at once (db_journal_set_written), answering ev_jd_done so
// that appenders waiting for room look again, then syncs the file, makes them durable
// (db_journal_set_durable) and answers ev_jd_done again right after the sync (before the
// quiet marker and the header's id it may write). While appenders keep the buffer busy
// (records in it after the drain, or a drain of half the buffer or more: they wait for
// its room) and no waiter wants durability, it drains again before the sync, or leaves
// the sync to a later flush when the buffer holds little; every 16 MB it writes meanwhile
// are synced behind the drain (JournalDaemon::behind), made durable once it has seen
// that sync end. A file that cannot be sized, written or synced is cut back to
// where this run of records began, logged once per streak, every database made
// read-only and ev_jd_failed raised; the records stay (in the buffer, or those taken out
// and without room to go back, in the daemon) for the next flush, which writes them first.
JdFlush jd_flush(JournalDaemon& jd);

// The steps of a flush: 1 once records are written into the file (still in the buffer),
// 2 once they have left the buffer (before the sync). Nothing happens at them until a
// test, or the crash tests' build of the daemon, installs an observer.
enum JdFlushStep : int { jd_step_written = 1, jd_step_taken = 2 };
struct JournalFlushSteps {
  std::function<void(int step)> reached;
};
JournalFlushSteps& jd_flush_steps();

// An action on the daemon's files (jd_do_switch, jd_do_truncate, jd_do_reopen,
// jd_do_close): the records the daemon wrote into its current file and has not synced
// are synced before it leaves the file, so that no later sync of another file counts
// them durable; a failed sync is handled as a failed flush (the records back in front of
// the buffer and cut from the file) and the action goes on.
void jd_file_action(JournalDaemon& jd, int action);

// At the daemon's start: what an earlier daemon wrote into the current file and did not
// live to sync is synced before this one makes anything durable. A failure is handled as
// a failed flush.
bool jd_sync_inherited(JournalDaemon& jd);

enum class JdMarker { written, not_quiet, no_room };
// The daemon's stop marker, appended to the buffer only when no transaction is open:
// mutex_journal is held across the look at the job table and the append, so none can
// begin in between. Never waits for room.
JdMarker jd_append_quiet_marker();

}  // namespace kovra
