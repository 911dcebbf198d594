#include "service/svc_progress.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "engine/storage/base/db_util_ini.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_write_flush.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "service/svc_log.h"
#include "service/svc_note.h"
#include "service/svc_state.h"

namespace kovra {

namespace {

constexpr int64_t kLookMs = 1000;
constexpr int64_t kDefaultStallSeconds = 30;
// A stall that lasts is logged again after so long.
constexpr int64_t kRepeatMs = 60000;

// One daemon's progress as the watch last saw it.
struct DaemonProgress {
  DaemonProgress(const char* daemon, const char* waiting_unit) : name(daemon), unit(waiting_unit) {}
  const char* name;   // "Journal daemon"
  const char* unit;   // what waits: "bytes of records"
  uint64_t mark = 0;  // the count its work moves (durable position, flushes done)
  int64_t since_ms = -1;   // when the mark last moved, or work began to wait; -1: not looked yet
  int64_t logged_ms = -1;  // when the stall was last logged; -1: not stalled
  std::string note;        // the stall as /status shows it, or empty

  // One look: `mark` as the daemon left it, `waiting` the work that waits for it.
  void look(uint64_t now_mark, uint64_t waiting, int64_t now, int64_t stall_ms) {
    if (waiting == 0 || now_mark != mark || since_ms < 0) {
      if (logged_ms >= 0) svc_log("%s makes progress again.", name);
      mark = now_mark;
      since_ms = now;
      logged_ms = -1;
      note.clear();
      return;
    }
    const int64_t still_ms = now - since_ms;
    if (still_ms < stall_ms) return;
    const std::string text = std::string(name) + " has made no progress for " + std::to_string(still_ms / 1000) +
                             " s with " + std::to_string(waiting) + " " + unit + " waiting";
    note = text + ".";
    if (logged_ms >= 0 && now - logged_ms < kRepeatMs) return;
    svc_log("%s; the instance's changes cannot reach the disk while it lasts.", text.c_str());
    logged_ms = now;
  }
};

StoppableThread& progress_watch() {
  static StoppableThread w;
  return w;
}

int64_t stall_ms() {
  std::string text;
  if (!util_ini_value(platform_install_folder() + "kovra.ini", "Server", "DaemonStallTime", text))
    return kDefaultStallSeconds * 1000;
  const long long seconds = std::atoll(text.c_str());
  return (seconds < 1 ? 1 : seconds) * 1000;
}

// Records appended and not yet durable; the durable position is the journal daemon's
// progress.
void look_at_journal(DaemonProgress& journal, int64_t now, int64_t stall) {
  const JournalControl* control = db_journal_control();
  const uint64_t durable = std::atomic_ref<const uint64_t>(control->durable).load();
  const uint64_t position = db_journal_position();
  journal.look(durable, position > durable ? position - durable : 0, now, stall);
}

// Changed pages not yet written; the flushes done are the write daemon's progress. A
// write freeze (a backup's) holds the daemon back on purpose.
void look_at_writes(DaemonProgress& writes, BufferPool& pool, int64_t now, int64_t stall) {
  const ServerBlock* block = shm_server_block_held();
  const int32_t changed = std::atomic_ref<int32_t>(buf_changed_pages(pool)).load();
  const bool frozen = std::atomic_ref<const int32_t>(block->write_freeze).load() != 0;
  writes.look(db_write_flush_counters().done, frozen || changed <= 0 ? 0 : uint64_t(changed), now, stall);
}

void watch_thread(const StopSignal& own, int64_t stall) {
  DaemonProgress journal{"Journal daemon", "bytes of records"};
  DaemonProgress writes{"Write daemon", "changed pages"};
  BufferPool& pool = db_buf_pool_open();
  while (!svc_stop_signal().raised() && !own.wait_for(kLookMs)) {
    const int64_t now = platform_monotonic_ms();
    look_at_journal(journal, now, stall);
    look_at_writes(writes, pool, now, stall);
    std::string note = journal.note;
    if (!writes.note.empty()) note += (note.empty() ? "" : " ") + writes.note;
    svc_note_set(NotePart::progress, note);
  }
  svc_note_set(NotePart::progress, "");
}

}  // namespace

void svc_progress_start() {
  StoppableThread& w = progress_watch();
  if (w.running() || !shm_server_block_held()) return;
  try {
    db_journal_buffer_open();
  } catch (const std::exception&) {
    return;  // reported by the instance start, which made the buffer
  }
  w.start([stall = stall_ms()](const StopSignal& own) { watch_thread(own, stall); });
}

void svc_progress_stop() { progress_watch().stop(); }

}  // namespace kovra
