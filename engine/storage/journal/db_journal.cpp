#include "engine/storage/journal/db_journal.h"

#include <atomic>
#include <cstring>
#include <string>

#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/shared/db_event.h"
#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"

namespace kovra {

namespace {

constexpr uint64_t kMbBytes = 1048576;
constexpr uint32_t kBufferOverhead = 12;
constexpr int64_t kLockSliceMs = 200;
// An append waiting this long for room says so in the log once.
constexpr int64_t kLongWaitMs = 10000;

struct JournalState {
  NamedSharedMemory memory;
  JournalBuffer* buffer = nullptr;
  JournalControl* control = nullptr;
  int64_t opened_ms = 0;
};

JournalState& journal_state() {
  static JournalState state;
  return state;
}

std::atomic_ref<uint32_t> used_of(JournalBuffer* b) { return std::atomic_ref<uint32_t>(b->used); }
std::atomic_ref<uint64_t> appended_of(JournalControl* c) { return std::atomic_ref<uint64_t>(c->appended); }
std::atomic_ref<uint64_t> durable_of(JournalControl* c) { return std::atomic_ref<uint64_t>(c->durable); }
std::atomic_ref<uint64_t> written_of(JournalControl* c) { return std::atomic_ref<uint64_t>(c->written); }
std::atomic_ref<uint64_t> wanted_of(JournalControl* c) { return std::atomic_ref<uint64_t>(c->wanted); }

// Moves a position that only grows up to `position`.
void raise_to(std::atomic_ref<uint64_t> word, uint64_t position) {
  uint64_t now = word.load(std::memory_order_relaxed);
  while (now < position && !word.compare_exchange_weak(now, position, std::memory_order_acq_rel)) {
  }
}

uint32_t read_u32(const unsigned char* p) {
  uint32_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

JournalBuffer* buffer_or_open() {
  JournalBuffer* b = journal_state().buffer;
  return b ? b : db_journal_buffer_open();
}

// A record no buffer could ever take would wait for room for ever.
uint32_t checked_length(const unsigned char* record) {
  const uint32_t length = read_u32(record);
  if (length < kJournalHeaderSize || length > kJournalRecordLimit)
    throw exception("Journal record of " + std::to_string(length) + " bytes refused");
  return length;
}

// Under mutex_journal: whether a record is a data record equal byte for byte to the
// record that ends at `used` (compared from its end first, where records of one
// change differ).
bool duplicate(const JournalBuffer* b, uint32_t used, const unsigned char* record, uint32_t length) {
  if (used < length + kJournalFrameTrailer) return false;
  const unsigned char* trailer = b->records + used - kJournalFrameTrailer;
  if (read_u32(trailer) != length) return false;
  const unsigned char* last = trailer - length;
  constexpr uint32_t kTail = 8;
  return std::memcmp(last + length - kTail, record + length - kTail, kTail) == 0 &&
         db_journal_is_data_kind(read_u32(record + 4)) && std::memcmp(last, record, length) == 0;
}

// One attempt at a run of records (each beginning with its L) from `done` bytes in:
// stores them in order under one hold of mutex_journal until one finds no room, a data
// record equal to the last stored one dropped, and returns the bytes of the run stored
// or dropped by then. The buffer's used count and the appended position move once, at
// the end. Asks the daemon to drain when the buffer is full or more than half used.
size_t attempt(const unsigned char* records, size_t bytes, size_t done) {
  if (!mutex_acquire_quiet(mutex_journal, kLockSliceMs)) return done;
  JournalState& s = journal_state();
  JournalBuffer* b = s.buffer;
  const uint32_t capacity = b->capacity;
  const uint32_t before = used_of(b).load(std::memory_order_relaxed);
  uint32_t used = before;
  bool full = false;
  while (done < bytes) {
    const unsigned char* record = records + done;
    const uint32_t length = read_u32(record);
    if (!duplicate(b, used, record, length)) {
      const uint64_t after = uint64_t(used) + length + kJournalFrameTrailer;
      if (after >= capacity) {
        full = true;
        break;
      }
      std::memcpy(b->records + used, record, length);
      std::memcpy(b->records + used + length, &length, sizeof length);
      used = uint32_t(after);
    }
    done += length;
  }
  if (used != before) {
    used_of(b).store(used, std::memory_order_release);
    appended_of(s.control).fetch_add(used - before, std::memory_order_release);
  }
  const bool flush = full || used > capacity / 2;
  db_journal_unlock();
  if (flush) rt_event_raise(ev_jd_flush);
  return done;
}

}  // namespace

bool db_journal_is_data_kind(uint32_t kind) {
  switch (kind) {
    case jrn_set_full:
    case jrn_kill_node:
    case jrn_kill:
    case jrn_set_new:
    case jrn_set_delta:
    case jrn_set_bit:
      return true;
    default:
      return false;
  }
}

JournalBuffer* db_journal_buffer_open() {
  JournalState& s = journal_state();
  if (s.buffer) return s.buffer;
  // Only a process of a running instance (the service included) has a buffer.
  const ServerBlock* block = shm_server_block_held();
  if (!block) catalogue_throw(37, {});
  const uint64_t size = uint64_t(block->journal_cache) * kMbBytes;
  if (s.memory.name[0] == '\0') shm_object_name(s.memory.name, kShmJournalBuffer);
  s.memory.size = uint32_t(size + sizeof(JournalControl));
  if (!shm_map(s.memory)) catalogue_throw(37, {});
  auto* buffer = static_cast<JournalBuffer*>(s.memory.view);
  // An attacher trusts a capacity only inside the mapping.
  if (!buffer || (!s.memory.created && buffer->capacity > size - kBufferOverhead)) {
    shm_unmap(s.memory);
    catalogue_throw(37, {});
  }
  if (s.memory.created) {
    used_of(buffer).store(0, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(buffer->capacity).store(uint32_t(size - kBufferOverhead), std::memory_order_release);
  }
  s.buffer = buffer;
  s.control = reinterpret_cast<JournalControl*>(static_cast<unsigned char*>(s.memory.view) + size);
  s.opened_ms = platform_wall_ms();
  return buffer;
}

void db_journal_buffer_close() {
  JournalState& s = journal_state();
  shm_unmap(s.memory);
  s.buffer = nullptr;
  s.control = nullptr;
  s.opened_ms = 0;
}

JournalBuffer* db_journal_buffer() { return journal_state().buffer; }
JournalControl* db_journal_control() { return journal_state().control; }
int64_t db_journal_open_time_ms() { return journal_state().opened_ms; }

void db_journal_append(const unsigned char* record) { db_journal_append_records(record, checked_length(record)); }

void db_journal_append_records(const unsigned char* records, size_t bytes) {
  for (size_t at = 0; at < bytes; at += read_u32(records + at)) checked_length(records + at);
  buffer_or_open();
  // No safe point and no Ctrl-C check here: the changes are made, their records must follow.
  size_t done = attempt(records, bytes, 0);
  if (done == bytes) return;
  const int64_t start = platform_monotonic_ms();
  bool logged = false;
  for (;;) {
    // Watched before the attempt, so a drain that ends in between wakes the sleep.
    const EventWatch drained = rt_event_watch(ev_jd_done);
    done = attempt(records, bytes, done);
    if (done == bytes) return;
    if (!logged && platform_monotonic_ms() - start >= kLongWaitMs) {
      log_write_line("The journal buffer has been full for %lld ms; waiting for the journal daemon",
                     static_cast<long long>(kLongWaitMs));
      logged = true;
    }
    rt_event_sleep(&drained, 1, settings_spin_timeout());
  }
}

bool db_journal_try_append(const unsigned char* record) {
  const uint32_t length = checked_length(record);
  buffer_or_open();
  return attempt(record, length, 0) == length;
}

uint64_t db_journal_position() {
  buffer_or_open();
  return appended_of(journal_state().control).load(std::memory_order_acquire);
}

bool db_journal_wait_durable(uint64_t position, int64_t limit_ms) {
  buffer_or_open();
  JournalControl* c = journal_state().control;
  const EventWatch failed = rt_event_watch(ev_jd_failed);
  const int64_t deadline = platform_monotonic_ms() + limit_ms;
  for (;;) {
    // Watched before the look at durable, so a flush finishing in between is seen.
    const EventWatch done = rt_event_watch(ev_jd_done);
    if (durable_of(c).load(std::memory_order_acquire) >= position) return true;
    raise_to(wanted_of(c), position);
    rt_event_raise(ev_jd_flush);
    int answer;
    while ((answer = rt_event_wait_any(done, failed)) < 0) {
      if (limit_ms >= 0 && platform_monotonic_ms() >= deadline) return false;
      db_wait_checks();
    }
    if (answer == failed.slot) return durable_of(c).load(std::memory_order_acquire) >= position;
  }
}

void db_journal_set_durable(uint64_t position) {
  buffer_or_open();
  raise_to(durable_of(journal_state().control), position);
}

void db_journal_set_written(uint64_t position) {
  buffer_or_open();
  raise_to(written_of(journal_state().control), position);
}

bool db_journal_durability_wanted() {
  buffer_or_open();
  JournalControl* c = journal_state().control;
  return wanted_of(c).load(std::memory_order_acquire) > durable_of(c).load(std::memory_order_acquire);
}

JournalPending db_journal_pending() {
  JournalState& s = journal_state();
  buffer_or_open();
  return JournalPending{used_of(s.buffer).load(std::memory_order_acquire),
                        appended_of(s.control).load(std::memory_order_acquire)};
}

bool db_journal_put_back(const unsigned char* records, uint32_t bytes) {
  JournalState& s = journal_state();
  JournalBuffer* b = buffer_or_open();
  MutexGuard journal(mutex_journal);
  const uint32_t used = used_of(b).load(std::memory_order_acquire);
  // The written position goes back to where the records start in either case: they are
  // about to leave the file, and a daemon that takes over counts what is written as
  // durable.
  const uint64_t start = appended_of(s.control).load(std::memory_order_acquire) - used - bytes;
  written_of(s.control).store(start, std::memory_order_release);
  if (uint64_t(used) + bytes >= b->capacity) return false;
  std::memmove(b->records + bytes, b->records, used);
  std::memcpy(b->records, records, bytes);
  used_of(b).store(used + bytes, std::memory_order_release);
  return true;
}

void db_journal_consume(uint32_t bytes) {
  JournalBuffer* b = buffer_or_open();
  const uint32_t used = used_of(b).load(std::memory_order_acquire);
  if (bytes > used)
    throw exception("Journal drain of " + std::to_string(bytes) + " bytes from a buffer of " + std::to_string(used));
  std::memmove(b->records, b->records + bytes, used - bytes);
  used_of(b).store(used - bytes, std::memory_order_release);
}

}  // namespace kovra
