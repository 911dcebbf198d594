#include "engine/storage/journal/db_journal_sync.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "engine/storage/base/db_log.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_io.h"
#include "platform/futex.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr uint32_t kFileOpen = 0x80000000u;
// Added to the drainer word by a taker that sleeps on it, so that the release wakes it.
constexpr int32_t kRoleWaited = 0x40000000;
// Looks at a held role before a taker sleeps on it: a committer holds it for one write.
constexpr int kRoleLooks = 200;

std::atomic_ref<int32_t> drainer_of(JournalControl* c) { return std::atomic_ref<int32_t>(c->drainer); }
std::atomic_ref<uint32_t> file_state_of(JournalControl* c) { return std::atomic_ref<uint32_t>(c->file_state); }
std::atomic_ref<uint64_t> syncing_of(JournalControl* c) { return std::atomic_ref<uint64_t>(c->syncing); }
std::atomic_ref<uint32_t> under_way_of(JournalControl* c) { return std::atomic_ref<uint32_t>(c->syncs_under_way); }

// Syncs of the journal that committers run at once. One at a time leaves the disk idle
// while the next committer wakes and writes; more than two share the disk's time and
// each takes few records. A commit that finds this many under way joins the next one.
constexpr uint32_t kSyncsAtOnce = 2;

JournalControl* control() {
  if (!db_journal_buffer()) db_journal_buffer_open();
  return db_journal_control();
}

// This thread's own descriptor of the daemon's current file and the file state it was
// opened at: opened under mutex_journal_file by a holder of the drainer role, and synced
// by the same thread after it let the role go, so no other thread closes it meanwhile.
struct LeaderFile {
  int fd = -1;
  uint32_t state = 0;
  pid_t pid = 0;  // the opener: a forked child opens its own
  ~LeaderFile() { close(); }
  void close() {
    if (fd >= 0 && pid == platform_process_id()) platform_file_close(fd);
    fd = -1;
  }
};

LeaderFile& leader_file() {
  thread_local LeaderFile file;
  return file;
}

}  // namespace

void db_journal_leader_file_close() { leader_file().close(); }

namespace {

// Under mutex_journal_file: the descriptor of the current file, opened anew when the
// daemon changed files since; -1 when it has none open or it cannot be opened.
int current_fd(JournalControl* c) {
  LeaderFile& file = leader_file();
  const uint32_t state = file_state_of(c).load(std::memory_order_acquire);
  const pid_t me = platform_process_id();
  if (file.fd >= 0 && file.state == state && file.pid == me) return file.fd;
  file.close();
  if (!(state & kFileOpen)) return -1;
  shm_shared_mutex_lock();
  const std::string path = shm_server_block_held()->current_journal;
  shm_shared_mutex_unlock();
  int error = 0;
  const int fd = path.empty() ? -1 : platform_file_open(path, FileAccess::read_write, error);
  if (fd >= 0) {
    file.fd = fd;
    file.state = state;
    file.pid = me;
  }
  return fd;
}

// A failed write or sync ends like the daemon's failed flush: every database read-only
// and the failure answered.
void fail(int error) {
  log_write_line("Failed to extend journal file %s, reason: %s", shm_server_block_held()->current_journal,
                 platform_error_text(error).c_str());
  db_config_set_all_readonly();
  rt_event_raise(ev_jd_failed);
}

// A failed write, under the drainer role: the written position goes back to the buffer's
// first record, which stays in the buffer, and the file is cut back to where this drain
// began.
void fail_write(int fd, uint64_t from, int error) {
  static const unsigned char nothing = 0;
  if (db_journal_put_back(&nothing, 0)) {
    MutexGuard file(mutex_journal_file);
    int ignored = 0;
    platform_file_resize(fd, from, ignored);
  }
  fail(error);
}

enum class Lead { synced, busy, unable, failed };

// A committer's sync has returned: one fewer under way. Counted exactly: an earlier sync
// still in the kernel when a later one answered keeps the disk as busy as a new one
// would, so it still counts. A syncer that ended inside its sync leaves its count, which
// a join gone unanswered clears.
void sync_answered(JournalControl* c) {
  const std::atomic_ref<uint32_t> count = under_way_of(c);
  uint32_t now = count.load(std::memory_order_relaxed);
  while (now > 0 && !count.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
}

// What this process's syncs of the journal took lately (nanoseconds, a running mean).
std::atomic<int64_t> sync_ns{0};

void note_sync_took(int64_t ns) {
  const int64_t mean = sync_ns.load(std::memory_order_relaxed);
  sync_ns.store(mean == 0 ? ns : mean + (ns - mean) / 8, std::memory_order_relaxed);
}

// How long a committer waits for the answer of a sync under way before it begins one of
// its own: a few of the syncs seen lately, at least a millisecond. A sync slower than
// that (a loaded disk, or a syncer stopped) is overlapped; a usual one is joined.
int64_t join_ms() {
  constexpr int64_t kSyncsWaited = 4;
  return std::max<int64_t>(1, (kSyncsWaited * sync_ns.load(std::memory_order_relaxed) + 999'999) / 1'000'000);
}

// Under the drainer role: writes what the buffer holds behind the current file's end and
// lets it leave the buffer; `fd` is the file and `written` the position that a sync of it
// now makes durable, published as `syncing`. Bytes a drainer that ended wrote before it
// could let them go (the written position past the buffer's start) are not written again.
Lead drain(JournalControl* c, int& fd, uint64_t& written) {
  JournalPending pending;
  {
    MutexGuard journal(mutex_journal);
    pending = db_journal_pending();
  }
  const unsigned char* records = db_journal_buffer()->records;
  int error = 0;
  {
    MutexGuard file(mutex_journal_file);
    fd = current_fd(c);
    uint64_t at = 0;
    if (fd < 0 || !platform_file_size(fd, at, error)) return Lead::unable;
    const uint64_t before = std::atomic_ref<uint64_t>(c->written).load(std::memory_order_acquire);
    const uint64_t base = std::atomic_ref<uint64_t>(c->base).load(std::memory_order_acquire);
    const uint32_t there = uint32_t(std::min<uint64_t>(before > base ? before - base : 0, pending.bytes));
    if (pending.bytes > there) {
      if (!platform_file_write_at(fd, at, records + there, pending.bytes - there, error)) {
        file.release();
        fail_write(fd, at - std::min<uint64_t>(there, at), error);
        return Lead::failed;
      }
      db_journal_set_written(pending.end_position);
    }
    // Everything written so far is in this file or was synced when its file was left.
    written = std::atomic_ref<uint64_t>(c->written).load(std::memory_order_acquire);
  }
  // Published under the role: a committer whose record lies before it waits for this
  // sync instead of beginning one of its own.
  under_way_of(c).fetch_add(1, std::memory_order_relaxed);
  const std::atomic_ref<uint64_t> syncing = syncing_of(c);
  uint64_t now = syncing.load(std::memory_order_relaxed);
  while (now < written && !syncing.compare_exchange_weak(now, written, std::memory_order_acq_rel)) {
  }
  // Written: room for appenders at once, the durable position only after the sync.
  if (pending.bytes > 0) {
    MutexGuard journal(mutex_journal);
    db_journal_consume(pending.bytes);
  }
  return Lead::synced;
}

// One drain by this process when it can take the drainer role and the daemon has a file
// open, and then, the role given up so that others drain and begin their syncs while
// this one runs, the sync. A failed sync leaves the records in the file: a sync that
// others began after them may have made them durable and answered their commits.
Lead lead(JournalControl* c) {
  if (!(file_state_of(c).load(std::memory_order_acquire) & kFileOpen)) return Lead::unable;
  int fd = -1;
  uint64_t written = 0;
  {
    const JournalDrainer drainer;
    if (!drainer.held()) return Lead::busy;
    // Its mutex waits park it at no safe point and end at no Ctrl-C: every commit and
    // the journal daemon wait for the role.
    const QuietWaits quiet;
    const Lead drained = drain(c, fd, written);
    if (drained != Lead::synced) return drained;
  }
  int error = 0;
  const int64_t began = platform_monotonic_ns();
  const bool synced = platform_file_sync(fd, error);
  sync_answered(c);
  if (!synced) {
    fail(error);
    return Lead::failed;
  }
  note_sync_took(platform_monotonic_ns() - began);
  // invariant J5: after the sync.
  db_journal_set_durable(written);
  rt_event_raise(ev_jd_done);
  return Lead::synced;
}

// Records `position` as wanted durable (the word only grows).
void wish(JournalControl* c, uint64_t position) {
  const std::atomic_ref<uint64_t> wanted(c->wanted);
  uint64_t now = wanted.load(std::memory_order_relaxed);
  while (now < position && !wanted.compare_exchange_weak(now, position)) {
  }
}

}  // namespace

// invariant J5: records leave the buffer only under the role, taken holding no lock.
bool db_journal_drainer_try_take() {
  int32_t free = 0;
  return drainer_of(control()).compare_exchange_strong(free, int32_t(platform_process_id()),
                                                        std::memory_order_acq_rel);
}

void db_journal_drainer_release() {
  JournalControl* c = control();
  if (drainer_of(c).exchange(0, std::memory_order_seq_cst) & kRoleWaited)
    platform_futex_wake(&c->drainer, kFutexWakeAll);
}

bool db_journal_drainer_wait(int64_t ms) {
  JournalControl* c = control();
  const std::atomic_ref<int32_t> role = drainer_of(c);
  for (int look = 0; look < kRoleLooks; ++look) {
    if (role.load(std::memory_order_acquire) == 0) return true;
    platform_cpu_relax();
  }
  int32_t word = role.load(std::memory_order_acquire);
  if (word == 0) return true;
  if (!(word & kRoleWaited) && !role.compare_exchange_strong(word, word | kRoleWaited, std::memory_order_acq_rel))
    return word == 0;  // changed meanwhile: the caller looks again
  word |= kRoleWaited;
  if (platform_futex_wait(&c->drainer, word, ms) != FutexWake::timeout) return role.load() == 0;
  // Unanswered: the holder may have ended holding the role, which the taker then frees.
  const int32_t holder = word & ~kRoleWaited;
  if (holder != int32_t(platform_process_id()) && platform_process_ended(holder) &&
      role.compare_exchange_strong(word, 0, std::memory_order_acq_rel)) {
    platform_futex_wake(&c->drainer, kFutexWakeAll);
    return true;
  }
  return role.load() == 0;
}

void db_journal_drainer_take() {
  while (!db_journal_drainer_try_take()) db_journal_drainer_wait(kEventWaitSliceMs);
}

void db_journal_file_changed(bool open) {
  if (!db_journal_buffer()) return;  // no buffer: nobody leads
  JournalControl* c = db_journal_control();
  const uint32_t count = (file_state_of(c).load(std::memory_order_relaxed) + 1) & ~kFileOpen;
  file_state_of(c).store(count | (open ? kFileOpen : 0), std::memory_order_release);
}

bool db_journal_sync_to(uint64_t position, int64_t limit_ms) {
  JournalControl* c = control();
  const EventWatch failed = rt_event_watch(ev_jd_failed);
  const int64_t deadline = platform_monotonic_ms() + limit_ms;
  const std::atomic_ref<uint64_t> durable(c->durable);
  // A sync that another committer began for this position answers it, until a wait for
  // one has gone unanswered (its committer may have ended): then this one syncs itself.
  bool trust_others = true;
  const auto unanswered = [&] {
    trust_others = false;
    if (limit_ms >= 0 && platform_monotonic_ms() >= deadline) return false;
    db_wait_checks();
    return true;
  };
  // With kSyncsAtOnce syncs under way, none of which covers this record, the first answer
  // comes soon and the next sync takes this record with every one written meanwhile: one
  // sync for many commits. Joined until an answer is slow to come (a syncer stopped or
  // a loaded disk), then this committer syncs itself.
  bool join = true;
  for (;;) {
    // Watched before the look at durable, so a sync finishing in between is seen.
    const EventWatch done = rt_event_watch(ev_jd_done);
    const uint64_t now_durable = durable.load(std::memory_order_acquire);
    if (now_durable >= position) return true;
    const uint64_t under_way = syncing_of(c).load(std::memory_order_acquire);
    if (join && under_way < position && under_way > now_durable &&
        under_way_of(c).load(std::memory_order_relaxed) >= kSyncsAtOnce) {
      const int answer = rt_event_wait_any(done, failed, join_ms());
      if (answer == failed.slot) return durable.load(std::memory_order_acquire) >= position;
      if (answer < 0) {
        // Slow to come: the count may hold a syncer that ended, and this one overlaps.
        under_way_of(c).store(0, std::memory_order_relaxed);
        join = false;
      }
      continue;
    }
    if (!trust_others || under_way < position) {
      const Lead led = lead(c);
      if (led == Lead::failed) return false;
      if (led == Lead::synced) continue;
      if (led == Lead::busy) {
        // Another drainer writes now; its sync, or this committer's, follows its release.
        if (!db_journal_drainer_wait(kEventWaitSliceMs) && !unanswered()) return false;
        continue;
      }
      // No file open: the daemon is asked.
      wish(c, position);
      rt_event_raise(ev_jd_flush);
    }
    const int answer = rt_event_wait_any(done, failed);
    if (answer == failed.slot) return durable.load(std::memory_order_acquire) >= position;
    if (answer < 0 && !unanswered()) return false;
  }
}

}  // namespace kovra
