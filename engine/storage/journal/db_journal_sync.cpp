#include "engine/storage/journal/db_journal_sync.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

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
#include "platform/process.h"

namespace kovra {

namespace {

constexpr uint32_t kFileOpen = 0x80000000u;

std::atomic_ref<int32_t> drainer_of(JournalControl* c) { return std::atomic_ref<int32_t>(c->drainer); }
std::atomic_ref<uint32_t> file_state_of(JournalControl* c) { return std::atomic_ref<uint32_t>(c->file_state); }

JournalControl* control() {
  if (!db_journal_buffer()) db_journal_buffer_open();
  return db_journal_control();
}

// This process's own descriptor of the daemon's current file and the file state it was
// opened at; touched only by the holder of the drainer role.
struct LeaderFile {
  int fd = -1;
  uint32_t state = 0;
  pid_t pid = 0;  // the opener: a forked child opens its own
};

LeaderFile& leader_file() {
  static LeaderFile file;
  return file;
}

// Under mutex_journal_file: the descriptor of the current file, opened anew when the
// daemon changed files since; -1 when it has none open or it cannot be opened.
int current_fd(JournalControl* c) {
  LeaderFile& file = leader_file();
  const uint32_t state = file_state_of(c).load(std::memory_order_acquire);
  const pid_t me = platform_process_id();
  if (file.fd >= 0 && file.state == state && file.pid == me) return file.fd;
  if (file.fd >= 0 && file.pid == me) platform_file_close(file.fd);
  file = LeaderFile{};
  if (!(state & kFileOpen)) return -1;
  shm_shared_mutex_lock();
  const std::string path = shm_server_block_held()->current_journal;
  shm_shared_mutex_unlock();
  int error = 0;
  const int fd = path.empty() ? -1 : platform_file_open(path, FileAccess::read_write, error);
  if (fd >= 0) file = LeaderFile{fd, state, me};
  return fd;
}

// A failed write or sync ends like the daemon's failed flush, every database read-only
// and the failure answered: the records go back in front of the buffer (the written
// position back at their start) and leave the file, cut back to where this drain began.
// Without room in the buffer (or when they cannot be read back from the file: `records`
// null) they stay in the file, where the next drain writes after them, rather than be
// lost.
void fail(int fd, uint64_t from, const std::vector<unsigned char>* records, int error) {
  static const unsigned char nothing = 0;
  if (records &&
      db_journal_put_back(records->empty() ? &nothing : records->data(), uint32_t(records->size()))) {
    MutexGuard file(mutex_journal_file);
    int ignored = 0;
    platform_file_resize(fd, from, ignored);
  }
  log_write_line("Failed to extend journal file %s, reason: %s", shm_server_block_held()->current_journal,
                 platform_error_text(error).c_str());
  db_config_set_all_readonly();
  rt_event_raise(ev_jd_failed);
}

enum class Lead { synced, busy, unable, failed };

// Under the drainer role: writes what the buffer holds behind the current file's end,
// lets it leave the buffer (no copy: a failed sync reads it back from the file) and
// syncs the file. Bytes a drainer that ended wrote before it could let them go (the
// written position past the buffer's start) are not written again.
Lead drain_and_sync(JournalControl* c) {
  JournalPending pending;
  {
    MutexGuard journal(mutex_journal);
    pending = db_journal_pending();
  }
  const unsigned char* records = db_journal_buffer()->records;
  int fd = -1, error = 0;
  uint64_t from = 0, written = 0;
  {
    MutexGuard file(mutex_journal_file);
    fd = current_fd(c);
    uint64_t at = 0;
    if (fd < 0 || !platform_file_size(fd, at, error)) return Lead::unable;
    const uint64_t before = std::atomic_ref<uint64_t>(c->written).load(std::memory_order_acquire);
    const uint64_t base = std::atomic_ref<uint64_t>(c->base).load(std::memory_order_acquire);
    const uint32_t there = uint32_t(std::min<uint64_t>(before > base ? before - base : 0, pending.bytes));
    from = at - std::min<uint64_t>(there, at);
    if (pending.bytes > there) {
      if (!platform_file_write_at(fd, at, records + there, pending.bytes - there, error)) {
        file.release();
        const std::vector<unsigned char> none;
        fail(fd, from, &none, error);
        return Lead::failed;
      }
      db_journal_set_written(pending.end_position);
    }
    // Everything written so far is in this file or was synced when its file was left.
    written = std::atomic_ref<uint64_t>(c->written).load(std::memory_order_acquire);
  }
  // Written: room for appenders at once, the durable position only after the sync.
  if (pending.bytes > 0) {
    MutexGuard journal(mutex_journal);
    db_journal_consume(pending.bytes);
  }
  if (!platform_file_sync(fd, error)) {
    // The role still held: nobody else writes the file before it is cut back.
    std::vector<unsigned char> taken(pending.bytes);
    int read_error = 0;
    const bool read = platform_file_read_at(fd, from, taken.data(), taken.size(), read_error);
    fail(fd, from, read ? &taken : nullptr, error);
    return Lead::failed;
  }
  // invariant J5: after the sync.
  db_journal_set_durable(written);
  return Lead::synced;
}

// One drain and sync by this process, when it can take the drainer role and the daemon
// has a file open. The answer follows the role's release, so a waiter it wakes that
// needs a later sync finds the role free.
Lead lead(JournalControl* c) {
  if (!(file_state_of(c).load(std::memory_order_acquire) & kFileOpen)) return Lead::unable;
  Lead led;
  {
    const JournalDrainer drainer;
    if (!drainer.held()) return Lead::busy;
    // Its mutex waits park it at no safe point and end at no Ctrl-C: every commit and
    // the journal daemon wait for the role.
    const QuietWaits quiet;
    led = drain_and_sync(c);
  }
  if (led == Lead::synced) rt_event_raise(ev_jd_done);
  return led;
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
  JournalControl* c = control();
  const int32_t me = int32_t(platform_process_id());
  int32_t owner = drainer_of(c).load(std::memory_order_acquire);
  if (owner == 0 || (owner != me && platform_process_ended(owner)))
    return drainer_of(c).compare_exchange_strong(owner, me, std::memory_order_acq_rel);
  return false;
}

void db_journal_drainer_release() { drainer_of(control()).store(0, std::memory_order_seq_cst); }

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
  bool may_lead = !db_journal_durability_wanted();
  for (;;) {
    // Watched before the look at durable, so a sync finishing in between is seen.
    const EventWatch done = rt_event_watch(ev_jd_done);
    if (durable.load(std::memory_order_acquire) >= position) return true;
    // While others wait for a sync, this commit joins them in the daemon's next one
    // rather than queueing for the role behind them; it leads once a wait of its own has
    // gone unanswered, so commits go on while the daemon does not answer.
    Lead led = may_lead ? lead(c) : Lead::unable;
    if (led == Lead::busy) {
      // The wish first, then the role once more: a drainer that lets go answers when it
      // sees a wish, so either it sees this one or this try finds the role free.
      wish(c, position);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      led = lead(c);
    }
    if (led == Lead::failed) return false;
    if (led == Lead::synced) continue;
    // Another drainer runs (its answer comes), or the daemon is asked.
    if (led == Lead::unable) {
      wish(c, position);
      rt_event_raise(ev_jd_flush);
    }
    const int answer = rt_event_wait_any(done, failed);
    if (answer == failed.slot) return durable.load(std::memory_order_acquire) >= position;
    if (answer < 0) {
      may_lead = true;
      if (limit_ms >= 0 && platform_monotonic_ms() >= deadline) return false;
      db_wait_checks();
    }
  }
}

}  // namespace kovra
