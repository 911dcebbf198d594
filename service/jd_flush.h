// The journal daemon's work on the journal buffer: deciding when a flush is due, moving
// the buffer's records to the end of the current journal file, syncing them before the
// answer, and the marker and journal id that follow a flush.
#pragma once

#include <cstdint>

#include "engine/storage/shared/db_mutex.h"
#include "service/jd_files.h"

namespace kovra {

struct JournalDaemon {
  JournalChain chain;
  int64_t last_flush_ms = 0;  // monotonic; when the buffer was attached and at every flush
  uint64_t since_marker = 0;  // bytes written since the last marker record
  bool log_once = true;       // a file error is logged once per streak of failures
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
// Writes the records the buffer holds now to the current journal file and syncs them,
// then makes them durable (db_journal_set_durable), takes them out of the buffer and
// answers ev_jd_done. A file that cannot be sized or written is cut back, logged once
// per streak, every database made read-only and ev_jd_failed raised; the records stay
// in the buffer for the next flush.
JdFlush jd_flush(JournalDaemon& jd);

// Marker records are written only at quiet points: no transaction open in the job table.
bool jd_no_open_transaction();

enum class JdMarker { written, not_quiet, no_room };
// The daemon's stop marker, appended to the buffer only when no transaction is open:
// mutex_journal is held across the look at the job table and the append, so none can
// begin in between. Never waits for room.
JdMarker jd_append_quiet_marker();

}  // namespace kovra
