#include "service/jd_flush.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "service/daemon_build.h"

namespace kovra {

namespace {

constexpr int64_t kFlushWindowMs = 2000;
constexpr int64_t kFlushAgeMs = 2000;
constexpr int64_t kWaitSliceMs = 200;
constexpr uint64_t kMarkerEvery = 1048576;
constexpr uint64_t kMb = 1048576;
constexpr size_t kWritePiece = 1048576;
constexpr int kWorkSlots[] = {ev_jd_wake, ev_jd_flush, ev_jd_exit, ev_jd_switch,
                              ev_jd_truncate, ev_jd_reopen, ev_jd_close, ev_jd_spare};

uint32_t buffer_used() { return std::atomic_ref<uint32_t>(db_journal_buffer()->used).load(); }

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

bool write_records(int fd, uint64_t at, const unsigned char* records, uint32_t n, int& error) {
  for (uint32_t done = 0; done < n;) {
    const uint32_t piece = uint32_t(std::min<size_t>(kWritePiece, n - done));
    if (!platform_file_write_at(fd, at + done, records + done, piece, error)) return false;
    done += piece;
  }
  return platform_file_sync(fd, error);
}

}  // namespace

JournalDaemon& journal_daemon() {
  static JournalDaemon jd;
  return jd;
}

int jd_wait_for_work(JournalDaemon& jd) {
  const int64_t window_end = platform_monotonic_ms() + kFlushWindowMs;
  for (;;) {
    const int slot = daemon_wait_any(kWorkSlots, int(std::size(kWorkSlots)), kWaitSliceMs);
    if (slot > ev_jd_wake) return slot + 1;
    if (!mutex_acquire_timed(mutex_journal, kWaitSliceMs)) continue;
    const uint32_t used = buffer_used();
    mutex_release(mutex_journal);
    const int64_t now = platform_monotonic_ms();
    const bool aged = used > 0 && now - jd.last_flush_ms > kFlushAgeMs;
    if (now < window_end) {
      if (aged) return jd_do_flush;
      continue;
    }
    return aged || used >= db_journal_buffer()->capacity / 16 ? jd_do_flush : jd_idle;
  }
}

bool jd_no_open_transaction() {
  const ServerBlock* block = shm_server_block_held();
  const JobEntry* jobs = rt_job_table_open();
  MutexGuard job(mutex_job);
  for (int32_t i = 0; i < block->process_limit; ++i) {
    const JobEntry& e = jobs[i];
    if (e.pid != kJobEntryFree && (e.tlevel != 0 || e.tx_low != 0 || e.tx_high != 0)) return false;
  }
  return true;
}

JdMarker jd_append_quiet_marker() {
  MutexGuard journal(mutex_journal);
  if (!jd_no_open_transaction()) return JdMarker::not_quiet;
  return db_journal_try_write_marker() ? JdMarker::written : JdMarker::no_room;
}

JdFlush jd_flush(JournalDaemon& jd) {
  jd.last_flush_ms = platform_monotonic_ms();
  JournalPending pending{};
  {
    MutexGuard journal(mutex_journal);
    pending = db_journal_pending();
  }
  const uint32_t n = pending.bytes;
  if (n == 0) return JdFlush::empty;

  {
    MutexGuard file(mutex_journal_file);
    JournalChain& chain = jd.chain;
    const uint64_t limit = uint64_t(uint32_t(chain.block->journal_file_limit)) * kMb;
    uint64_t size = 0;
    int error = 0;
    if (chain.fd < 0 || !platform_file_size(chain.fd, size, error) || size > limit) jd_switch_file(chain);
    // A failed switch was logged by the switch itself.
    if (chain.fd < 0) return fail(jd, nullptr);
    if (!platform_file_size(chain.fd, size, error)) return fail(jd, kSizeFailed);
    if (!write_records(chain.fd, size, db_journal_buffer()->records, n, error)) {
      platform_file_resize(chain.fd, size, error);
      return fail(jd, kExtendFailed);
    }
    stat_add(stat_journal_bytes_written, int32_t(n));
    jd.since_marker += n;
    db_journal_set_durable(pending.end_position);
  }

  // Written and synced: the records leave the buffer now whatever else happens, or the
  // final flush of a stop would write them twice.
  bool quiet = false;
  {
    DaemonStopShield shield;
    const bool no_transaction = jd.since_marker > kMarkerEvery && jd_no_open_transaction();
    MutexGuard journal(mutex_journal);
    db_journal_consume(n);
    // Nothing appended since the check: every record before the marker is in the file.
    quiet = no_transaction && buffer_used() == 0;
  }

  MutexGuard file(mutex_journal_file);
  if (quiet) {
    int error = 0;
    if (!jd_write_marker(jd.chain, 0, error)) return fail(jd, kExtendFailed);
    jd.since_marker = 0;
  }
  jd.log_once = true;
  int error = 0;
  jd_update_journal_id(jd.chain, error);  // the id is a hint for the next start only
  rt_event_raise(ev_jd_done);
  return JdFlush::flushed;
}

}  // namespace kovra
