#include "service/jd_flush.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_daemon_stop.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/journal/db_journal_sync.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_io.h"
#include "service/daemon_build.h"

namespace kovra {

namespace {

constexpr int64_t kFlushWindowMs = 2000;
constexpr int64_t kFlushAgeMs = 2000;
constexpr int64_t kWaitSliceMs = 200;
constexpr uint64_t kMarkerEvery = 1048576;
constexpr int64_t kIdEveryMs = 1000;
constexpr uint64_t kMb = 1048576;
constexpr size_t kWritePiece = 1048576;
constexpr int kWorkSlots[] = {ev_jd_wake, ev_jd_flush, ev_jd_exit, ev_jd_switch,
                              ev_jd_truncate, ev_jd_reopen, ev_jd_close, ev_jd_spare};

// Records in the buffer, whole or still being copied.
uint32_t buffer_used() { return db_journal_buffered(); }

void log_file_failure(JournalDaemon& jd, const char* format) {
  if (!jd.log_once) return;
  jd.log_once = false;
  log_write_line(format, jd.chain.block->current_journal);
}

JdFlush fail(JournalDaemon& jd, const char* format) {
  if (format) log_file_failure(jd, format);
  db_config_set_all_readonly();
  rt_event_raise(ev_jd_failed);
  return JdFlush::failed;
}

constexpr const char* kExtendFailed = "Failed to extend journal file %s.";
constexpr const char* kSizeFailed = "Failed to determine size of %s.";
// Bytes one flush writes at most before its sync.
constexpr uint64_t kSyncEvery = 16 * kMb;

bool write_records(int fd, uint64_t at, const unsigned char* records, size_t n, int& error) {
  for (size_t done = 0; done < n;) {
    const size_t piece = std::min<size_t>(kWritePiece, n - done);
    if (!platform_file_write_at(fd, at + done, records + done, piece, error)) return false;
    done += piece;
  }
  return true;
}

// The state of the daemon's current file, counted up at every change of file.
uint32_t file_state() { return std::atomic_ref<uint32_t>(db_journal_control()->file_state).load(); }

// The synced records of the current file kept in the system's file cache, behind their
// end: what the undo of a recent transaction reads back. The pages before them are let
// go at every sync, so that a file written at speed reuses the cache's pages instead of
// taking new ones for every megabyte.
constexpr uint64_t kCachedBehind = kSyncEvery;

// The records of the current file synced up to `synced_end`.
void drop_synced_pages(const JournalDaemon& jd, uint64_t synced_end) {
  if (!jd.in_file || jd.unsynced_file != file_state()) return;
  if (synced_end <= kJournalFileHeaderSize + kCachedBehind) return;
  // The header stays: its identity is rewritten in place.
  platform_file_drop_cached(jd.chain.fd, kJournalFileHeaderSize, synced_end - kCachedBehind - kJournalFileHeaderSize);
}

// The sync running behind the drain, when one runs, waited for: the records it synced
// made durable and no longer counted unsynced. False when it failed (also when one seen
// before has failed and its records are not yet put back: a later sync of the same file
// may succeed without having written them).
bool settle_behind(JournalDaemon& jd) {
  JournalDaemon::Behind& behind = jd.behind;
  if (behind.thread.joinable()) {
    behind.thread.join();
    if (behind.synced) {
      db_journal_set_durable(behind.end);
      drop_synced_pages(jd, jd.unsynced_at + behind.bytes);
      jd.unsynced_at += behind.bytes;
      jd.unsynced_bytes -= behind.bytes;
      rt_event_raise(ev_jd_done);
    } else {
      behind.failed = true;
    }
  }
  return !behind.failed;
}

// Starts the sync of the records written into the current file and not yet synced on a
// thread of its own; the flush drains on meanwhile. Only one runs at a time.
void sync_behind(JournalDaemon& jd) {
  JournalDaemon::Behind& behind = jd.behind;
  behind.bytes = jd.unsynced_bytes;
  behind.end = jd.unsynced_end;
  behind.synced = false;
  behind.ended.store(false, std::memory_order_relaxed);
  behind.thread = std::thread([&behind, fd = jd.chain.fd] {
    int error = 0;
    behind.synced = platform_file_sync(fd, error);
    behind.ended.store(true, std::memory_order_release);
  });
}

// Under mutex_journal_file: the records written since the last sync made durable.
bool sync_file(JournalDaemon& jd) {
  if (!settle_behind(jd)) return false;
  int error = 0;
  if (jd.chain.fd >= 0 && !platform_file_sync(jd.chain.fd, error)) return false;
  if (jd.in_file) db_journal_set_durable(jd.unsynced_end);
  drop_synced_pages(jd, jd.unsynced_at + jd.unsynced_bytes);
  jd.unsynced_bytes = 0;
  jd.in_file = false;
  return true;
}

enum class Appended { done, failed, sync_failed };

// Under mutex_journal_file: the current file open and within its size limit, and its
// size; a full file is synced before the next one follows it. Else the log line's
// format (none when the switch logged itself) in `format`.
Appended file_ready(JournalDaemon& jd, uint64_t& size, const char*& format) {
  JournalChain& chain = jd.chain;
  const uint64_t limit = uint64_t(uint32_t(chain.block->journal_file_limit)) * kMb;
  int error = 0;
  if (chain.fd >= 0 && platform_file_size(chain.fd, size, error) && size <= limit) return Appended::done;
  format = kExtendFailed;
  if (jd.in_file && !sync_file(jd)) return Appended::sync_failed;
  jd_switch_file(chain);
  format = nullptr;
  if (chain.fd < 0) return Appended::failed;
  format = kSizeFailed;
  return platform_file_size(chain.fd, size, error) ? Appended::done : Appended::failed;
}

// Under mutex_journal_file: the records kept in the daemon (a failed sync cut them from
// the file) and then `n` bytes of the buffer at the end of the current file, their
// write-back started unless `sync_follows` (the sync right after writes them itself). A
// failed write is cut back; what was written before it stays.
Appended append_to_file(JournalDaemon& jd, uint32_t n, bool sync_follows, const char*& format) {
  uint64_t size = 0;
  const Appended ready = file_ready(jd, size, format);
  if (ready != Appended::done) return ready;
  format = kExtendFailed;
  int error = 0;
  const int fd = jd.chain.fd;
  if (jd.in_file && jd.unsynced_file != file_state()) {
    // Those written before are in a file the daemon has left since: a new run begins here.
    jd.unsynced_at = size;
    jd.unsynced_bytes = 0;
    jd.unsynced_file = file_state();
  }
  if (!jd.in_file && !jd.kept.empty()) {
    if (!write_records(fd, size, jd.kept.data(), jd.kept.size(), error)) {
      platform_file_resize(fd, size, error);
      return Appended::failed;
    }
    jd.unsynced_at = size;
    jd.unsynced_bytes = jd.kept.size();
    jd.unsynced_file = file_state();
    jd.in_file = true;
    size += jd.kept.size();
    jd.kept.clear();
  }
  if (n == 0) return Appended::done;
  // Straight from the shared buffer: the records leave it once written, and a failed
  // sync reads them back from the file.
  if (!write_records(fd, size, db_journal_buffer()->records, n, error)) {
    platform_file_resize(fd, size, error);
    return Appended::failed;
  }
  // On the way to the disk while the daemon drains on: the sync has less to wait for.
  if (!sync_follows) platform_file_start_writeback(fd, size, n);
  if (!jd.in_file) {
    jd.unsynced_at = size;
    jd.unsynced_bytes = 0;
    jd.unsynced_file = file_state();
    jd.in_file = true;
  }
  jd.unsynced_bytes += n;
  return Appended::done;
}

// After a failed sync, holding no journal mutex but the drainer role (nobody else
// writes the file): the records not yet synced, read back from the file, go back in
// front of the buffer, where they outlive this daemon (else, without room, they stay in
// the daemon), and only then leave the file; the next flush writes them again. Records
// that cannot be read back stay in the file, written and not durable, and so do those
// of a file the daemon has left since (its switch synced them).
JdFlush fail_sync(JournalDaemon& jd) {
  // What a sync behind the drain made durable stays; what it failed to sync is read back
  // with the rest.
  settle_behind(jd);
  jd.behind.failed = false;
  if (jd.in_file && jd.unsynced_file == file_state()) {
    std::vector<unsigned char> taken(jd.unsynced_bytes);
    int error = 0;
    if (!platform_file_read_at(jd.chain.fd, jd.unsynced_at, taken.data(), taken.size(), error)) {
      log_write_line("Failed to read back the unsynced records of journal file %s, reason: %s",
                     jd.chain.block->current_journal, platform_error_text(error).c_str());
      return fail(jd, kExtendFailed);
    }
    if (!db_journal_put_back(taken.data(), uint32_t(taken.size()))) jd.kept = std::move(taken);
    MutexGuard file(mutex_journal_file);
    platform_file_resize(jd.chain.fd, jd.unsynced_at, error);
    jd.unsynced_bytes = 0;
    jd.in_file = false;
  }
  return fail(jd, kExtendFailed);
}

void step(int reached) {
  const JournalFlushSteps& steps = jd_flush_steps();
  if (steps.reached) steps.reached(reached);
}

JournalPending take_pending() {
  MutexGuard journal(mutex_journal);
  return db_journal_pending();
}

// Whether records taken out of the buffer wait for their sync.
bool unsynced(const JournalDaemon& jd) { return jd.in_file || !jd.kept.empty(); }

// Whether a sync is asked for now: a waiter wants durability or the daemon is stopping.
bool sync_wanted() { return db_journal_durability_wanted() || daemon_stopping(); }

// Whether appenders are still busy after a drain of `drained` bytes: the buffer is not
// empty, or the drain took half of it or more. A buffer the drain left empty after
// appenders had filled it that far holds nothing because they wait for its room, not
// because they stopped: a sync now would keep them waiting.
bool appenders_busy(uint32_t drained) {
  return buffer_used() > 0 || drained >= db_journal_buffer()->capacity / 2;
}

// Whether the records written wait for a later sync: appenders are still busy, nobody
// waits for durability and the daemon is not stopping. Once 16 MB of them wait beyond
// those a sync behind the drain takes, their own sync starts behind the drain (after the
// one running has ended: at most 32 MB ever wait unsynced), so that appenders never wait
// for the disk while the daemon syncs. False when a sync behind the drain failed: the
// flush's own sync finds it.
bool sync_later(JournalDaemon& jd, uint32_t drained) {
  if (!appenders_busy(drained) || sync_wanted()) return false;
  const uint64_t behind = jd.behind.thread.joinable() ? jd.behind.bytes : 0;
  if (jd.unsynced_bytes - behind < kSyncEvery) return true;
  if (!settle_behind(jd) || !jd.in_file || jd.unsynced_file != file_state()) return false;
  sync_behind(jd);
  return true;
}

// The drainer role held by the daemon for its scope. A committer that leads a sync holds
// the role for one write: its release comes soon. A committer that found the role taken
// waits for an answer: one follows the release while a wish is open (the committer tries
// the role again after it made its wish).
class DrainerRole {
 public:
  DrainerRole() { db_journal_drainer_take(); }
  ~DrainerRole() {
    db_journal_drainer_release();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (db_journal_durability_wanted()) rt_event_raise(ev_jd_done);
  }
  DrainerRole(const DrainerRole&) = delete;
  DrainerRole& operator=(const DrainerRole&) = delete;
};

// What the daemon wrote into its current file and has not synced, synced before it
// leaves the file.
void sync_before_leaving(JournalDaemon& jd) {
  if (!jd.in_file) return;
  const DrainerRole role;
  {
    MutexGuard file(mutex_journal_file);
    if (sync_file(jd)) {
      rt_event_raise(ev_jd_done);
      return;
    }
  }
  fail_sync(jd);
}

}  // namespace

JournalDaemon& journal_daemon() {
  static JournalDaemon jd;
  return jd;
}

int jd_wait_for_work(JournalDaemon& jd) {
  const int64_t window_end = platform_monotonic_ms() + kFlushWindowMs;
  for (;;) {
    // Holding nothing, the daemon sleeps out the window: records appended meanwhile are
    // flushed at its end, no later than the age bound lets held records wait.
    const bool holding = buffer_used() > 0 || unsynced(jd);
    const int64_t slice = holding ? kWaitSliceMs : std::max<int64_t>(0, window_end - platform_monotonic_ms());
    const int slot = daemon_wait_any(kWorkSlots, int(std::size(kWorkSlots)), slice);
    if (slot > ev_jd_wake) return slot + 1;
    const uint32_t used = buffer_used();  // the space word, read without a lock
    const int64_t now = platform_monotonic_ms();
    const bool held = used > 0 || unsynced(jd);  // records not yet durable
    // A waiter whose request reached a daemon that ended before its answer.
    if (held && db_journal_durability_wanted()) return jd_do_flush;
    const bool aged = held && now - jd.last_flush_ms > kFlushAgeMs;
    if (now < window_end) {
      if (aged) return jd_do_flush;
      continue;
    }
    return aged || used >= db_journal_buffer()->capacity / 16 ? jd_do_flush : jd_idle;
  }
}

JdMarker jd_append_quiet_marker() {
  MutexGuard journal(mutex_journal);
  // Marker records are written only at quiet points: no transaction open.
  if (rt_job_any_transaction()) return JdMarker::not_quiet;
  return db_journal_try_write_marker() ? JdMarker::written : JdMarker::no_room;
}

JdFlush jd_flush(JournalDaemon& jd) {
  const DrainerRole role;
  jd.last_flush_ms = platform_monotonic_ms();
  JournalPending pending = take_pending();
  if (pending.bytes == 0 && !unsynced(jd)) return JdFlush::empty;

  bool quiet = false;
  for (;;) {
    const uint32_t n = pending.bytes;
    {
      MutexGuard file(mutex_journal_file);
      const char* format = nullptr;
      const Appended appended = append_to_file(jd, n, sync_wanted(), format);
      if (appended == Appended::failed) return fail(jd, format);
      if (appended == Appended::sync_failed) {
        file.release();
        return fail_sync(jd);
      }
      if (n > 0) db_journal_set_written(pending.end_position);
    }
    step(jd_step_written);
    if (n > 0) {
      stat_add(stat_journal_bytes_written, int32_t(n));
      jd.since_marker += n;
      jd.unsynced_end = pending.end_position;
    }
    // Written: the records leave the buffer now whatever else happens, or the final
    // flush of a stop would write them twice.
    {
      DaemonStopShield shield;
      const bool no_transaction = jd.since_marker > kMarkerEvery && buffer_used() == n && !rt_job_any_transaction();
      MutexGuard journal(mutex_journal);
      db_journal_consume(n);
      // Nothing appended since the check: every record before the marker is in the file.
      quiet = no_transaction && buffer_used() == 0;
    }
    step(jd_step_taken);
    // Room for appenders, also before the sync below: they fill the buffer while it
    // runs. Waiters for durability look again.
    rt_event_raise(ev_jd_done);
    // A sync behind the drain that has ended makes its records durable now.
    if (jd.behind.ended.load(std::memory_order_acquire) && !settle_behind(jd)) return fail_sync(jd);
    // A buffer emptied while appenders wait for its room is no quiet point: the sync and
    // the marker wait for a later flush.
    if (!sync_later(jd, n)) break;
    // Records still coming: drained at once while they fill the buffer, else on the
    // next request.
    pending = take_pending();
    if (pending.bytes < db_journal_buffer()->capacity / 8) return JdFlush::flushed;
  }

  MutexGuard file(mutex_journal_file);
  if (!sync_file(jd)) {
    file.release();
    return fail_sync(jd);
  }
  // Answered at once: the marker and the id below are not what the waiters wait for.
  rt_event_raise(ev_jd_done);
  if (quiet) {
    int error = 0;
    if (!jd_write_marker(jd.chain, 0, error)) return fail(jd, kExtendFailed);
    jd.since_marker = 0;
  }
  jd.log_once = true;
  // The id is a hint for the next start only: stored at most once a second, so that the
  // sync a commit waits for seldom has the header's page to write as well.
  if (const int64_t now = platform_monotonic_ms(); quiet || now - jd.id_written_ms >= kIdEveryMs) {
    int error = 0;
    jd_update_journal_id(jd.chain, error);
    jd.id_written_ms = now;
  }
  return JdFlush::flushed;
}

void jd_file_action(JournalDaemon& jd, int action) {
  sync_before_leaving(jd);
  MutexGuard file(mutex_journal_file);
  switch (action) {
    case jd_do_switch:
      jd_switch_file(jd.chain);
      break;
    case jd_do_truncate:
      jd_truncate(jd.chain);
      break;
    case jd_do_reopen:
      jd_open_journal(jd.chain);
      break;
    case jd_do_close:
      jd_close(jd.chain);
      break;
    default:
      break;
  }
}

JournalFlushSteps& jd_flush_steps() {
  static JournalFlushSteps installed;
  return installed;
}

bool jd_sync_inherited(JournalDaemon& jd) {
  MutexGuard file(mutex_journal_file);
  int error = 0;
  if (jd.chain.fd >= 0 && !platform_file_sync(jd.chain.fd, error)) {
    fail(jd, kExtendFailed);
    return false;
  }
  // A file switch syncs the file it leaves: everything written is in this one or synced.
  db_journal_set_durable(std::atomic_ref<uint64_t>(db_journal_control()->written).load());
  rt_event_raise(ev_jd_done);
  return true;
}

}  // namespace kovra
