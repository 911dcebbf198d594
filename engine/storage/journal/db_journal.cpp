#include "engine/storage/journal/db_journal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/base/db_catalogue.h"
#include "engine/storage/shared/db_event.h"
#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/journal/db_journal_bytes.h"
#include "engine/storage/journal/db_journal_sync.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_tree_stripes.h"
#include "platform/clock.h"
#include "platform/futex.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace kovra {

namespace {

constexpr uint64_t kMbBytes = 1048576;
constexpr uint32_t kBufferOverhead = 12;
// An append waiting this long for room says so in the log once.
constexpr int64_t kLongWaitMs = 10000;
// A wait for a hold to end, or for the claims under way to end, looks at who it waits
// for this often.
constexpr int64_t kLookMs = 100;
constexpr int kSpins = 2000;
// A wait for a hold to end spins over a drain's removal of what it wrote (a move of the
// records appended meanwhile and a clear of what it took out) before it sleeps.
constexpr int kUnheldSpins = 30000;

// The space word (JournalControl::space).
constexpr uint64_t kRoundOne = 1ull << 32;
constexpr uint64_t kRoundMask = 0x7fffffffull << 32;
constexpr uint64_t kHeld = 1ull << 63;
uint32_t end_of(uint64_t w) { return uint32_t(w); }
uint32_t round_of(uint64_t w) { return uint32_t((w & kRoundMask) >> 32); }

// The least bytes a padding record takes: a chunk's rest is 0 or at least this.
constexpr uint32_t kLeastPadding = kJournalHeaderSize + kJournalFrameTrailer;
// A chunk takes as many bytes as the thread appended in chunks since its order was last
// broken (or its chunk sealed), up to this: sizes double while the appends go on, and
// the padding a break leaves is at most what came before it.
constexpr uint32_t kChunkMost = 16384;
// Room a change asks for beyond its own records: the records of the operations that
// looked at the room at the same time and append before it.
constexpr uint32_t kRoomMargin = 65536;

struct JournalState {
  NamedSharedMemory memory;
  JournalBuffer* buffer = nullptr;
  JournalControl* control = nullptr;
  // The last record this process stored, while it is a data record: the position at its
  // end (a repeat of it is dropped while nothing else followed it) and the record, `last`
  // or, while it lies in this process's open chunk with room after it, its place there
  // (once the chunk closes, padding follows it and no repeat is compared with it).
  uint64_t last_end = 0;
  uint32_t last_length = 0;
  const unsigned char* last_record = nullptr;
  unsigned char last[kJournalRecordLimit] = {};
  // The buffer's first bytes this process has mapped in at once for the runs it copies.
  uint32_t mapped_end = 0;
};

// Constant-initialised: the record writers reach it on every append without a guard.
constinit JournalState g_journal_state;

JournalState& journal_state() { return g_journal_state; }

// This thread's appender slot, the control block it lies in and the process that claimed
// it (a forked child claims its own, and so does a thread after the buffer was mapped
// again).
thread_local JournalAppender* t_slot = nullptr;
thread_local const JournalControl* t_slot_control = nullptr;
thread_local pid_t t_slot_pid = 0;
// The bytes this thread appended in chunks since its order was last broken, and the
// position of its open chunk's start.
thread_local uint32_t t_run = 0;
thread_local uint64_t t_chunk_position = 0;

std::atomic_ref<uint32_t> used_of(JournalBuffer* b) { return std::atomic_ref<uint32_t>(b->used); }
std::atomic_ref<uint64_t> appended_of(JournalControl* c) { return std::atomic_ref<uint64_t>(c->appended); }
std::atomic_ref<uint64_t> durable_of(JournalControl* c) { return std::atomic_ref<uint64_t>(c->durable); }
std::atomic_ref<uint64_t> written_of(JournalControl* c) { return std::atomic_ref<uint64_t>(c->written); }
std::atomic_ref<uint64_t> wanted_of(JournalControl* c) { return std::atomic_ref<uint64_t>(c->wanted); }
std::atomic_ref<uint64_t> base_of(JournalControl* c) { return std::atomic_ref<uint64_t>(c->base); }
std::atomic_ref<uint64_t> space_of(JournalControl* c) { return std::atomic_ref<uint64_t>(c->space); }
std::atomic_ref<uint32_t> slots_of(JournalControl* c) { return std::atomic_ref<uint32_t>(c->slots); }

// The appender slots ever claimed.
std::span<JournalAppender> claimed_slots(JournalControl* c) {
  return std::span<JournalAppender>(c->appenders, std::min<uint32_t>(slots_of(c).load(std::memory_order_acquire),
                                                                     kJournalAppenderSlots));
}
std::atomic_ref<int32_t> pid_of(JournalAppender& a) { return std::atomic_ref<int32_t>(a.pid); }
std::atomic_ref<uint32_t> length_of(JournalAppender& a) { return std::atomic_ref<uint32_t>(a.length); }
std::atomic_ref<uint32_t> start_of(JournalAppender& a) { return std::atomic_ref<uint32_t>(a.start); }
std::atomic_ref<uint32_t> fill_of(JournalAppender& a) { return std::atomic_ref<uint32_t>(a.fill); }
std::atomic_ref<uint32_t> state_of(JournalAppender& a) { return std::atomic_ref<uint32_t>(a.state); }

// The upper half of the space word (round and hold), slept on while held.
int32_t* space_high(JournalControl* c) { return reinterpret_cast<int32_t*>(&c->space) + 1; }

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

uint64_t read_u64(const unsigned char* p) {
  uint64_t x;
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

// Whether a data record of `length` bytes equals byte for byte the record `last` (compared
// from the end first, where records of one change differ, and first of all the 8 bytes
// ending at `probe` when it is 8 or more: the end of the reference, where the records of
// changes of different nodes differ). The record's own first uint32 is not looked at: a
// record built in place holds 0 there until it is stored.
bool duplicate(const unsigned char* last, uint32_t last_length, const unsigned char* record, uint32_t length,
               uint32_t probe = 0) {
  if (!last || last_length != length) return false;
  constexpr uint32_t kTail = 8;
  if (probe >= kTail && read_u64(last + probe - kTail) != read_u64(record + probe - kTail)) return false;
  return read_u64(last + length - kTail) == read_u64(record + length - kTail) &&
         db_journal_is_data_kind(read_u32(record + 4)) && std::memcmp(last + 4, record + 4, length - 4) == 0;
}

// For a holder of mutex_journal: the whole records up to `end` are in the buffer.
// invariant J3: `used` moves only under mutex_journal.
void publish(JournalState& s, uint32_t end) {
  used_of(s.buffer).store(end, std::memory_order_release);
  appended_of(s.control).store(base_of(s.control).load(std::memory_order_relaxed) + end, std::memory_order_release);
}

// The slot this thread claimed in the buffer mapped now, while this process owns it;
// null when it has none.
JournalAppender* claimed_slot(const JournalControl* c) {
  const pid_t pid = platform_process_id();
  return t_slot && t_slot_pid == pid && t_slot_control == c && pid_of(*t_slot).load(std::memory_order_relaxed) == pid
             ? t_slot
             : nullptr;
}

// This thread's slot, claimed on first use: a free one, else one whose owner has ended
// with no claim open. Waits while all are taken.
JournalAppender& own_slot(JournalControl* c) {
  if (JournalAppender* slot = claimed_slot(c)) return *slot;
  const pid_t pid = platform_process_id();
  for (;;) {
    for (bool reclaim : {false, true})
      for (JournalAppender& a : c->appenders) {
        int32_t owner = pid_of(a).load(std::memory_order_relaxed);
        if (owner != 0 && !(reclaim && owner != pid && length_of(a).load() == 0 && platform_process_ended(owner)))
          continue;
        if (!pid_of(a).compare_exchange_strong(owner, pid)) continue;
        length_of(a).store(0, std::memory_order_relaxed);
        fill_of(a).store(0, std::memory_order_relaxed);
        state_of(a).store(appender_idle, std::memory_order_relaxed);
        t_run = 0;
        const uint32_t count = uint32_t(&a - c->appenders) + 1;
        uint32_t seen = slots_of(c).load(std::memory_order_relaxed);
        while (seen < count && !slots_of(c).compare_exchange_weak(seen, count, std::memory_order_acq_rel)) {
        }
        t_slot = &a;
        t_slot_control = c;
        t_slot_pid = pid;
        return a;
      }
    platform_sleep_ms(1);
  }
}

// The end of the records complete in the space up to `end` (a word read before): the
// start of the first claim still open before it, or `end`.
uint32_t complete_end(JournalControl* c, uint32_t end) {
  uint32_t complete = end;
  for (JournalAppender& a : claimed_slots(c)) {
    if (pid_of(a).load(std::memory_order_relaxed) == 0 || length_of(a).load(std::memory_order_acquire) == 0) continue;
    complete = std::min(complete, start_of(a).load(std::memory_order_relaxed));
  }
  return complete;
}

// Whether a whole framed record starts at `at` and ends by `end`. The bytes after the
// space taken are zero and an appender writes a record's trailing length after the
// record, so a record not yet copied, or copied in part, never looks whole.
bool whole_at(const JournalBuffer* b, uint32_t at, uint32_t end) {
  if (end - at < kJournalHeaderSize + kJournalFrameTrailer) return false;
  const uint32_t length = read_u32(b->records + at);
  return length >= kJournalHeaderSize && length <= kJournalRecordLimit &&
         uint64_t(at) + length + kJournalFrameTrailer <= end && read_u32(b->records + at + length) == length;
}

// Fills [at, stop) with padding records of the process `pid`, none longer than a
// record may be.
void pad(JournalBuffer* b, uint32_t at, uint32_t stop, uint32_t pid) {
  constexpr uint32_t kLeast = kJournalHeaderSize + kJournalFrameTrailer;
  constexpr uint32_t kMost = kJournalRecordLimit + kJournalFrameTrailer;
  while (at < stop) {
    uint32_t piece = std::min(stop - at, kMost);
    if (stop - at - piece != 0 && stop - at - piece < kLeast) piece -= kLeast;
    const JournalRecord header{piece - kJournalFrameTrailer, jrn_padding, pid, 0};
    std::memset(b->records + at, 0, piece);
    std::memcpy(b->records + at, &header, sizeof header);
    std::memcpy(b->records + at + header.length, &header.length, sizeof header.length);
    at += piece;
  }
}

// Holding the space with claims still open: when every open claim belongs to a process
// that has ended, those claims are voided (the records they finished stay, the rest
// becomes padding) and closed; else nothing changes.
// invariant J1: a claim an ended appender left open is found in its slot and voided.
void void_ended_claims(JournalState& s, uint64_t w) {
  JournalControl* c = s.control;
  std::vector<JournalAppender*> ended;
  for (JournalAppender& a : claimed_slots(c)) {
    const int32_t owner = pid_of(a).load(std::memory_order_acquire);
    if (owner == 0 || length_of(a).load(std::memory_order_acquire) == 0) continue;
    if (!platform_process_ended(owner)) return;  // a live appender finishes its own
    ended.push_back(&a);
  }
  if (ended.empty()) return;
  JournalBuffer* b = s.buffer;
  const uint32_t end = end_of(w);
  uint32_t at = used_of(b).load(std::memory_order_acquire);
  while (at < end) {
    if (whole_at(b, at, end)) {
      at += read_u32(b->records + at) + kJournalFrameTrailer;
      continue;
    }
    uint32_t stop = end;
    uint32_t pid = 0;
    for (const JournalAppender* a : ended)
      if (a->start <= at && at - a->start < a->length && a->start + a->length <= end) {
        stop = a->start + a->length;
        pid = uint32_t(a->pid);
      }
    log_write_line("Journal: bytes %u to %u of the buffer, taken by process %u, which ended before it filled them, are voided.",
                   at, stop, pid);
    pad(b, at, stop, pid);
    at = stop;
  }
  for (JournalAppender* a : ended) {
    length_of(*a).store(0, std::memory_order_relaxed);
    state_of(*a).store(appender_idle, std::memory_order_relaxed);
    pid_of(*a).store(0, std::memory_order_release);
  }
}

// The chunk open in a slot, which the caller keeps from its owner (its own, taken, or
// sealing): its rest becomes padding and it closes.
void close_chunk(JournalBuffer* b, JournalAppender& a) {
  const uint32_t start = start_of(a).load(std::memory_order_relaxed);
  const uint32_t length = length_of(a).load(std::memory_order_relaxed);
  const uint32_t fill = fill_of(a).load(std::memory_order_relaxed);
  if (fill < length) pad(b, start + fill, start + length, uint32_t(pid_of(a).load(std::memory_order_relaxed)));
  length_of(a).store(0, std::memory_order_release);
}

// For a holder of mutex_journal: every chunk open in a slot whose owner is not copying
// into it is closed. The owner finds its slot sealed and claims anew. Only holders of
// mutex_journal seal.
// invariant J3: sealed under mutex_journal, only while the owner is not copying.
void seal_open_chunks(JournalState& s) {
  for (JournalAppender& a : claimed_slots(s.control)) {
    if (length_of(a).load(std::memory_order_acquire) == 0) continue;
    // Sealing left half done is a sealer's that ended holding mutex_journal: finished here
    // (a close done twice pads the same bytes).
    uint32_t seen = appender_idle;
    if (!state_of(a).compare_exchange_strong(seen, appender_sealing, std::memory_order_acquire) &&
        seen != appender_sealing)
      continue;
    if (length_of(a).load(std::memory_order_relaxed) != 0) close_chunk(s.buffer, a);
    state_of(a).store(appender_sealed, std::memory_order_release);
  }
}

// The owner's slot taken for an append (waiting while a sealer closes its chunk) and
// given back at the end.
class SlotTaken {
 public:
  explicit SlotTaken(JournalAppender& a) : slot_(a) {
    std::atomic_ref<uint32_t> state = state_of(a);
    for (uint32_t seen = appender_idle, spins = 0;;) {
      if (seen == appender_sealing) {
        // A sealer that ended meanwhile leaves this to the next holder of mutex_journal.
        if (++spins < kSpins)
          platform_cpu_relax();
        else
          platform_sleep_ms(1);
        seen = state.load(std::memory_order_relaxed);
        continue;
      }
      const uint32_t was = seen;
      if (state.compare_exchange_weak(seen, appender_busy, std::memory_order_acquire)) {
        if (was == appender_sealed) t_run = 0;
        return;
      }
    }
  }
  ~SlotTaken() { state_of(slot_).store(appender_idle, std::memory_order_release); }
  SlotTaken(const SlotTaken&) = delete;
  SlotTaken& operator=(const SlotTaken&) = delete;

 private:
  JournalAppender& slot_;
};

// For the owner, its slot taken: its order broken, its open chunk closed.
// invariant J2.
void close_own_chunk(JournalBuffer* b, JournalAppender& a) {
  t_run = 0;
  if (length_of(a).load(std::memory_order_relaxed) != 0) close_chunk(b, a);
}

// For a holder of mutex_journal: the space held (a hold left by a holder that died is
// taken over), the chunks open sealed, the claims open ended or voided, `used` moved to
// the end of the space. The held word.
// invariant J3: no claim opens while the space is held.
uint64_t hold_space(JournalState& s) {
  std::atomic_ref<uint64_t> space = space_of(s.control);
  uint64_t w = space.load(std::memory_order_acquire);
  while (!(w & kHeld) && !space.compare_exchange_weak(w, w | kHeld, std::memory_order_acq_rel)) {
  }
  w |= kHeld;
  for (int spins = 0;;) {
    seal_open_chunks(s);
    if (complete_end(s.control, end_of(w)) == end_of(w)) break;
    if (++spins < kSpins) {
      platform_cpu_relax();
      continue;
    }
    void_ended_claims(s, w);
    if (complete_end(s.control, end_of(w)) != end_of(w)) platform_sleep_ms(1);
  }
  publish(s, end_of(w));
  return w;
}

// Ends a hold: the space ends at `end`, a new round begins, sleepers wake.
void release_space(JournalState& s, uint64_t w, uint32_t end) {
  const uint64_t round = (w + kRoundOne) & kRoundMask;
  space_of(s.control).store(round | end, std::memory_order_release);
  platform_futex_wake(space_high(s.control), kFutexWakeAll);
}

// Waits while the space is held. A holder that has ended (its mutex_journal free, held
// by the dead, or by this process, which holds no space while it appends) left its
// hold: the wait takes mutex_journal and ends the hold.
// invariant J4: an append's wait runs no safe point and no Ctrl-C check.
void wait_unheld(JournalState& s, uint64_t w) {
  std::atomic_ref<uint64_t> space = space_of(s.control);
  for (int spins = 0; w & kHeld; w = space.load(std::memory_order_acquire)) {
    if (++spins < kUnheldSpins) {
      platform_cpu_relax();
      continue;
    }
    if (platform_futex_wait(space_high(s.control), int32_t(w >> 32), kLookMs) != FutexWake::timeout) continue;
    const pid_t holder = mutex_owner(mutex_journal);
    if (holder != 0 && holder != platform_process_id() && !platform_process_ended(holder)) continue;
    // A dead owner's slot is freed by this wait once it has seen it held a while.
    mutex_acquire_quiet(mutex_journal, -1);
    if (space.load(std::memory_order_acquire) & kHeld) {
      const uint64_t held = hold_space(s);
      release_space(s, held, end_of(held));
    }
    mutex_release(mutex_journal);
  }
}

// The space word once no hold is on it (wait_unheld).
uint64_t unheld_space(JournalState& s, std::atomic_ref<uint64_t> space, uint64_t w) {
  while (w & kHeld) {
    wait_unheld(s, w);
    w = space.load(std::memory_order_acquire);
  }
  return w;
}

// Claims `claim` bytes at the end of the space word `w` for this appender's slot; false,
// with `w` reloaded, when another appender moved the word first.
bool claim_space(std::atomic_ref<uint64_t> space, JournalAppender& slot, uint64_t& w, uint32_t claim) {
  start_of(slot).store(end_of(w), std::memory_order_relaxed);
  fill_of(slot).store(0, std::memory_order_relaxed);
  // invariant J1: the claim is in the slot before the compare-exchange takes the space.
  length_of(slot).store(claim, std::memory_order_release);
  if (space.compare_exchange_weak(w, w + claim, std::memory_order_acq_rel)) return true;
  // Not taken: no claim may stay open in the slot (a hold would wait for it).
  length_of(slot).store(0, std::memory_order_relaxed);
  return false;
}

// The records of a run from `done` on that fit in `room` bytes, each with its trailing
// length, a data record equal to the one kept before it (at first `last`) left out: the
// end of those in the run, the bytes they take and the last one kept. In a chunk
// (`paddable`) the bytes left are none or enough for a padding record.
struct Fit {
  size_t at;
  uint32_t bytes;
  const unsigned char* last;
  uint32_t last_length;
  bool drops;  // whether a record was left out
};
Fit fit(const unsigned char* records, size_t bytes, size_t done, uint64_t room, bool paddable,
        const unsigned char* last, uint32_t last_length) {
  Fit f{done, 0, last, last_length, false};
  while (f.at < bytes) {
    const unsigned char* record = records + f.at;
    const uint32_t length = read_u32(record);
    if (!duplicate(f.last, f.last_length, record, length)) {
      const uint64_t taken = uint64_t(f.bytes) + length + kJournalFrameTrailer;
      if (taken > room || (paddable && taken != room && room - taken < kLeastPadding)) break;
      f.bytes = uint32_t(taken);
      f.last = record;
      f.last_length = length;
    } else {
      f.drops = true;
    }
    f.at += length;
  }
  return f;
}

// Copies the records of a run from `done` to `to`, as `fit` chose them (`f`; the records
// it left out are found again only when it left any); remembers the last one kept, ending
// at `end_position`, while it is a data record.
void copy_run(JournalState& s, unsigned char* to, const unsigned char* records, size_t done, const Fit& f,
              const unsigned char* last, uint32_t last_length, uint64_t end_position) {
  for (size_t from = done; from < f.at;) {
    const unsigned char* record = records + from;
    const uint32_t length = read_u32(record);
    from += length;
    if (f.drops && duplicate(last, last_length, record, length)) continue;
    std::memcpy(to, record, length);
    // The trailing length last: a record left in part never looks whole.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to + length, &length, sizeof length);
    to += length + kJournalFrameTrailer;
    last = record;
    last_length = length;
  }
  s.last_end = end_position;
  s.last_length = last && db_journal_is_data_kind(read_u32(last + 4)) ? last_length : 0;
  if (s.last_length != 0 && last != s.last) std::memcpy(s.last, last, last_length);
  s.last_record = s.last;
}

// The last record this process stored, when it ends at `position` (nothing followed it).
const unsigned char* last_at(const JournalState& s, uint64_t position) {
  return s.last_length != 0 && s.last_end == position ? s.last_record : nullptr;
}

// The owner, its slot taken: as many records of the run from `done` on as its open chunk
// has room for go in. Returns the end of those in the run; when the chunk is too small
// for the next record, it closes.
size_t fill_chunk(JournalState& s, JournalAppender& a, const unsigned char* records, size_t bytes, size_t done) {
  const uint32_t length = length_of(a).load(std::memory_order_relaxed);
  if (length == 0) return done;
  const uint32_t fill = fill_of(a).load(std::memory_order_relaxed);
  const uint64_t position = t_chunk_position + fill;
  const unsigned char* last = last_at(s, position);
  const Fit f = fit(records, bytes, done, length - fill, true, last, last ? s.last_length : 0);
  if (f.at != done) {
    copy_run(s, s.buffer->records + start_of(a).load(std::memory_order_relaxed) + fill, records, done, f, last,
             last ? s.last_length : 0, position + f.bytes);
    // Seen by a sealer after the state it takes from the owner.
    fill_of(a).store(fill + f.bytes, std::memory_order_relaxed);
    t_run += f.bytes;
  }
  if (f.at < bytes) close_chunk(s.buffer, a);
  return f.at;
}

// The chunk room handed out by db_journal_place: its slot (taken) and its place in the chunk.
struct Placed {
  JournalAppender* slot = nullptr;
  uint32_t fill = 0;
  uint32_t length = 0;
};
thread_local Placed t_placed;

// The last record this process stored is the one of `length` bytes built at `record` in
// its open chunk, ending at `end_position`; it is kept while it is a data record, copied
// when it fills the chunk (nothing pads after it when the chunk closes).
void remember_placed(JournalState& s, const unsigned char* record, uint32_t length, uint64_t end_position,
                     bool chunk_full) {
  s.last_end = end_position;
  s.last_length = db_journal_is_data_kind(read_u32(record + 4)) ? length : 0;
  s.last_record = record;
  if (s.last_length != 0 && chunk_full) {
    std::memcpy(s.last, record, length);
    s.last_record = s.last;
  }
}

// One attempt at a run of records (each beginning with its L) from `done` bytes in: one
// claim of space for as many as have room (made in the slot before the word takes it),
// a data record equal to the last stored one dropped, the records copied in and the
// claim closed. Inside a tree stripe's section the records go into this appender's
// chunk while it has room, and a claim takes a new chunk, which stays open. Returns the
// bytes of the run stored or dropped. Asks the daemon to drain when the buffer is full
// or more than half taken.
size_t attempt(const unsigned char* records, size_t bytes, size_t done) {
  JournalState& s = journal_state();
  JournalBuffer* b = s.buffer;
  JournalControl* c = s.control;
  const uint32_t capacity = b->capacity;
  JournalAppender& slot = own_slot(c);
  const SlotTaken taken(slot);
  const bool chunked = db_buf_in_stripe_section();
  if (chunked) {
    done = fill_chunk(s, slot, records, bytes, done);
    if (done == bytes) return done;
  } else {
    // invariant J2.
    // What this appends outside a chunk follows what its chunk holds.
    close_own_chunk(b, slot);
  }
  std::atomic_ref<uint64_t> space = space_of(c);
  uint64_t w = space.load(std::memory_order_acquire);
  for (;;) {
    w = unheld_space(s, space, w);
    const uint64_t base = base_of(c).load(std::memory_order_acquire);
    const uint32_t end = end_of(w);
    const uint64_t room = capacity - uint64_t(end) - 1;
    const unsigned char* last = end >= s.last_length + kJournalFrameTrailer ? last_at(s, base + end) : nullptr;
    const Fit f = fit(records, bytes, done, room, false, last, last ? s.last_length : 0);
    const bool full = f.at < bytes;
    uint32_t claim = f.bytes;
    if (claim != 0) {
      // A chunk: more than the records take when the buffer has room for it.
      const uint32_t wanted = std::min(t_run, kChunkMost);
      if (chunked && wanted > claim) {
        const uint32_t chunk = std::max(wanted, claim + kLeastPadding);
        if (chunk <= room) claim = chunk;
      }
      if (!claim_space(space, slot, w, claim)) continue;
      copy_run(s, b->records + end, records, done, f, last, last ? s.last_length : 0, base + end + f.bytes);
      if (chunked) {
        t_chunk_position = base + end;
        t_run += f.bytes;
        fill_of(slot).store(f.bytes, std::memory_order_relaxed);
        if (f.bytes == claim) length_of(slot).store(0, std::memory_order_release);
      } else {
        length_of(slot).store(0, std::memory_order_release);
      }
    }
    if (full || uint64_t(end) + claim > capacity / 2) rt_event_raise(ev_jd_flush);
    return f.at;
  }
}

// Runs of a KILL's records go to the buffer's front again and again as the daemon drains
// it: its pages up to `end` are mapped into this process at once, rounded up to a step,
// instead of a page fault at the first touch of each.
constexpr uint32_t kMapInStep = 256 * 1024;
void map_in(JournalState& s, uint32_t end) {
  if (end <= s.mapped_end) return;
  const uint32_t to = std::min(s.buffer->capacity, (end + kMapInStep - 1) / kMapInStep * kMapInStep);
  platform_shm_prefault(s.buffer->records + s.mapped_end, to - s.mapped_end);
  s.mapped_end = to;
}

// One attempt at a run of framed records whose trailing lengths are still zero, from
// `done` bytes in (db_journal_append_framed): a first record equal to the last stored one
// dropped (the records of the run differ from one another), one claim of space for as
// many as have room, the run copied in at once and then each record's trailing length
// written, in order, so that none looks whole before all of its bytes are in. Returns
// the bytes of the run stored or dropped.
size_t attempt_framed(const unsigned char* records, size_t bytes, size_t done) {
  JournalState& s = journal_state();
  JournalBuffer* b = s.buffer;
  JournalControl* c = s.control;
  const uint32_t capacity = b->capacity;
  JournalAppender& slot = own_slot(c);
  const SlotTaken taken(slot);
  // invariant J2: what this appends outside a chunk follows what its chunk holds.
  close_own_chunk(b, slot);
  std::atomic_ref<uint64_t> space = space_of(c);
  uint64_t w = space.load(std::memory_order_acquire);
  for (;;) {
    w = unheld_space(s, space, w);
    const uint64_t base = base_of(c).load(std::memory_order_acquire);
    const uint32_t end = end_of(w);
    const uint64_t room = capacity - uint64_t(end) - 1;
    const unsigned char* last = end >= s.last_length + kJournalFrameTrailer ? last_at(s, base + end) : nullptr;
    size_t from = done;
    if (const uint32_t length = read_u32(records + from); duplicate(last, s.last_length, records + from, length))
      from += length + kJournalFrameTrailer;
    size_t to = bytes;
    if (to - from > room)
      for (to = from; to < bytes && to + read_u32(records + to) + kJournalFrameTrailer - from <= room;)
        to += read_u32(records + to) + kJournalFrameTrailer;
    const uint32_t claim = uint32_t(to - from);
    if (claim != 0) {
      if (!claim_space(space, slot, w, claim)) continue;
      map_in(s, end + claim);
      unsigned char* into = b->records + end;
      std::memcpy(into, records + from, claim);
      // The trailing lengths last: a record left in part never looks whole.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      uint32_t at = 0, length = 0;
      for (uint32_t next = 0; next < claim; next += length + kJournalFrameTrailer) {
        at = next;
        length = read_u32(into + at);
        std::memcpy(into + at + length, &length, sizeof length);
      }
      length_of(slot).store(0, std::memory_order_release);
      s.last_end = base + end + claim;
      s.last_length = db_journal_is_data_kind(read_u32(into + at + 4)) ? length : 0;
      if (s.last_length != 0) std::memcpy(s.last, into + at, length);
      s.last_record = s.last;
    }
    if (to < bytes || uint64_t(end) + claim > capacity / 2) rt_event_raise(ev_jd_flush);
    return to;
  }
}

// A run of records appended by `attempt` (attempt or attempt_framed), waiting for the
// journal daemon while the buffer has no room for the rest.
void append_waiting(const unsigned char* records, size_t bytes,
                    size_t (*attempt)(const unsigned char* records, size_t bytes, size_t done)) {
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

// The stripe this thread just took was another process's, or mutex_cache sections ended
// since its last: what it appends next must lie after every record appended before. Its
// open chunk closes, so that its next records are claimed after them, unless the chunk
// is still the last claim in the space: every claim made before ended at the chunk's
// start then, and the records that follow its fill lie after them already (a writer
// alone, whose own splits break its order, leaves no padding there).
// invariant J2: the chunk closes at the stripe's order break unless nothing was claimed
// after it.
void break_order() {
  JournalState& s = journal_state();
  JournalAppender* a = s.buffer ? claimed_slot(s.control) : nullptr;
  if (!a || length_of(*a).load(std::memory_order_relaxed) == 0) {
    t_run = 0;
    return;
  }
  const SlotTaken taken(*a);
  const uint32_t length = length_of(*a).load(std::memory_order_relaxed);
  // Acquire: a claim made before the stripe was taken is seen in the word.
  const uint64_t w = space_of(s.control).load(std::memory_order_acquire);
  if (length != 0 && !(w & kHeld) && end_of(w) == start_of(*a).load(std::memory_order_relaxed) + length) return;
  close_own_chunk(s.buffer, *a);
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
    auto* control = reinterpret_cast<JournalControl*>(static_cast<unsigned char*>(s.memory.view) + size);
    base_of(control).store(0, std::memory_order_relaxed);
    slots_of(control).store(0, std::memory_order_relaxed);
    space_of(control).store(0, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(buffer->capacity).store(uint32_t(size - kBufferOverhead), std::memory_order_release);
  }
  s.buffer = buffer;
  s.control = reinterpret_cast<JournalControl*>(static_cast<unsigned char*>(s.memory.view) + size);
  // invariant J2.
  db_stripes_set_order_break(break_order);
  return buffer;
}

void db_journal_buffer_close() {
  JournalState& s = journal_state();
  if (JournalAppender* slot = claimed_slot(s.control)) {
    {
      const SlotTaken taken(*slot);
      close_own_chunk(s.buffer, *slot);
    }
    int32_t owner = t_slot_pid;
    pid_of(*slot).compare_exchange_strong(owner, 0);
  }
  t_slot = nullptr;
  s.last_length = 0;
  s.mapped_end = 0;
  db_journal_leader_file_close();
  shm_unmap(s.memory);
  s.buffer = nullptr;
  s.control = nullptr;
}

JournalBuffer* db_journal_buffer() { return journal_state().buffer; }
JournalControl* db_journal_control() { return journal_state().control; }

void db_journal_append(const unsigned char* record) { db_journal_append_records(record, checked_length(record)); }

void db_journal_append_records(const unsigned char* records, size_t bytes) {
  for (size_t at = 0; at < bytes; at += read_u32(records + at)) checked_length(records + at);
  append_waiting(records, bytes, attempt);
}

void db_journal_append_framed(const unsigned char* records, size_t bytes) {
  append_waiting(records, bytes, attempt_framed);
}

bool db_journal_try_append(const unsigned char* record) {
  const uint32_t length = checked_length(record);
  buffer_or_open();
  return attempt(record, length, 0) == length;
}

namespace {

// This appender's open chunk taken (busy) for a record of `length` bytes built in it, at
// `fill` from the chunk's start: null when outside a stripe section, with no chunk open,
// one a sealer has, or too little room in it (the slot left as it was).
JournalAppender* chunk_taken(JournalState& s, uint32_t length, uint32_t& fill) {
  if (!s.buffer || !db_buf_in_stripe_section()) return nullptr;
  JournalAppender* a = claimed_slot(s.control);
  if (!a || length_of(*a).load(std::memory_order_relaxed) == 0) return nullptr;
  // Taken only from idle: a sealed chunk, or one being sealed, is the usual append's.
  uint32_t seen = appender_idle;
  if (!state_of(*a).compare_exchange_strong(seen, appender_busy, std::memory_order_acquire)) return nullptr;
  const uint32_t chunk = length_of(*a).load(std::memory_order_relaxed);
  fill = fill_of(*a).load(std::memory_order_relaxed);
  const uint64_t framed = uint64_t(length) + kJournalFrameTrailer;
  const uint64_t room = chunk - fill;
  if (chunk == 0 || length < kJournalHeaderSize || framed > room || (framed != room && room - framed < kLeastPadding)) {
    state_of(*a).store(appender_idle, std::memory_order_release);
    return nullptr;
  }
  return a;
}

// The record of `length` bytes built at `record`, `fill` bytes into the chunk of the taken
// slot `a`, stored (its length and trailing length written last), or dropped when it is
// a data record equal to the last one stored (`probe`: see duplicate); the slot given back.
void chunk_store(JournalState& s, JournalAppender& a, unsigned char* record, uint32_t fill, uint32_t length,
                 uint32_t probe) {
  const uint64_t position = t_chunk_position + fill;
  if (!duplicate(last_at(s, position), s.last_length, record, length, probe)) {
    // The length first, the trailing copy last: a record left in part never looks whole.
    std::memcpy(record, &length, sizeof length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(record + length, &length, sizeof length);
    const uint32_t framed = length + kJournalFrameTrailer;
    // Seen by a sealer after the state it takes from the owner.
    fill_of(a).store(fill + framed, std::memory_order_relaxed);
    t_run += framed;
    remember_placed(s, record, length, position + framed, fill + framed == length_of(a).load(std::memory_order_relaxed));
  }
  state_of(a).store(appender_idle, std::memory_order_release);
}

}  // namespace

unsigned char* db_journal_place(uint32_t length) {
  JournalState& s = journal_state();
  uint32_t fill = 0;
  JournalAppender* a = chunk_taken(s, length, fill);
  if (!a) return nullptr;
  t_placed = Placed{a, fill, length};
  return s.buffer->records + start_of(*a).load(std::memory_order_relaxed) + fill;
}

void db_journal_place_done(uint32_t length) {
  JournalState& s = journal_state();
  const Placed placed = t_placed;
  t_placed = Placed{};
  JournalAppender& a = *placed.slot;
  unsigned char* record = s.buffer->records + start_of(a).load(std::memory_order_relaxed) + placed.fill;
  if (length != placed.length) {
    state_of(a).store(appender_idle, std::memory_order_release);
    throw exception("Journal record of " + std::to_string(length) + " bytes built in room for " +
                    std::to_string(placed.length));
  }
  chunk_store(s, a, record, placed.fill, length, 0);
}

bool db_journal_place_value(const JournalRecord& header, const JournalReference& reference, const Value* value) {
  JournalState& s = journal_state();
  const size_t value_bytes = rt_var_size(value);
  const uint32_t at_value = kJournalHeaderSize + reference.length;
  const uint32_t length = at_value + uint32_t(value_bytes);
  uint32_t fill = 0;
  JournalAppender* a = chunk_taken(s, length, fill);
  if (!a) return false;
  // The records run past the struct's declared array: addressed from the buffer's start.
  unsigned char* record = reinterpret_cast<unsigned char*>(s.buffer) + offsetof(JournalBuffer, records) +
                          start_of(*a).load(std::memory_order_relaxed) + fill;
  const JournalRecord unstored{0, header.kind, header.process_id, header.transaction_id};
  std::memcpy(record, &unstored, sizeof unstored);
  journal_put_bytes(record + kJournalHeaderSize, reference.bytes, reference.length);
  journal_put_bytes(record + at_value, value, value_bytes);
  chunk_store(s, *a, record, fill, length, at_value);
  return true;
}

uint32_t db_journal_change_bound(const JournalReference& reference, size_t value_bytes) {
  return kJournalHeaderSize + reference.length + uint32_t(value_bytes + kJournalLongestValue) + kJournalFrameTrailer;
}

uint32_t db_journal_kill_bytes(const JournalGlobal& global, size_t key_length, size_t value_bytes) {
  return kJournalHeaderSize + global.length + 1 + uint32_t(key_length + value_bytes) + kJournalFrameTrailer;
}

uint32_t db_journal_room() {
  const JournalBuffer* b = buffer_or_open();
  const uint32_t end = end_of(space_of(journal_state().control).load(std::memory_order_acquire));
  const uint64_t taken = uint64_t(end) + kRoomMargin;
  return taken >= b->capacity ? 0 : uint32_t(std::min<uint64_t>(b->capacity - taken - 1, db_journal_reserve_limit()));
}

bool db_journal_has_room(uint32_t bytes) {
  const JournalBuffer* b = buffer_or_open();
  const uint32_t end = end_of(space_of(journal_state().control).load(std::memory_order_acquire));
  return uint64_t(end) + bytes + kRoomMargin < b->capacity;
}

uint32_t db_journal_reserve_limit() {
  return std::max(buffer_or_open()->capacity / 4, kJournalRecordLimit + kJournalFrameTrailer);
}

// invariant J4: the room is made sure of before the section is taken.
void db_journal_reserve(uint32_t bytes) {
  buffer_or_open();
  if (db_journal_has_room(bytes) || db_buf_section_depth() > 0 || mutex_holds_any()) return;
  // More than the buffer can ever hold free is asked as the most it can.
  bytes = std::min(bytes, db_journal_reserve_limit());
  const int64_t start = platform_monotonic_ms();
  bool logged = false;
  for (;;) {
    // Watched before the look, so a drain that ends in between wakes the sleep.
    const EventWatch drained = rt_event_watch(ev_jd_done);
    if (db_journal_has_room(bytes)) return;
    rt_event_raise(ev_jd_flush);
    if (!logged && platform_monotonic_ms() - start >= kLongWaitMs) {
      log_write_line("The journal buffer has had no room for %u bytes of records for %lld ms; a change waits for the "
                     "journal daemon before it begins",
                     bytes, static_cast<long long>(kLongWaitMs));
      logged = true;
    }
    rt_event_sleep(&drained, 1, kEventWaitSliceMs);
    db_wait_checks();
  }
}

uint64_t db_journal_position() {
  buffer_or_open();
  JournalState& s = journal_state();
  std::atomic_ref<uint64_t> space = space_of(s.control);
  for (;;) {
    // The base belongs to the round: read between two looks at one round, unheld.
    const uint64_t before = space.load(std::memory_order_acquire);
    if (before & kHeld) {
      wait_unheld(s, before);
      continue;
    }
    const uint64_t base = base_of(s.control).load(std::memory_order_acquire);
    const uint64_t after = space.load(std::memory_order_acquire);
    if (!(after & kHeld) && round_of(after) == round_of(before)) return base + end_of(after);
  }
}

uint32_t db_journal_buffered() {
  buffer_or_open();
  return end_of(space_of(journal_state().control).load(std::memory_order_acquire));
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

// invariant J5: the durable position only grows.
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

JournalHold::JournalHold() {
  buffer_or_open();
  hold_space(journal_state());
}

JournalHold::~JournalHold() {
  JournalState& s = journal_state();
  const uint64_t w = space_of(s.control).load(std::memory_order_acquire);
  release_space(s, w, end_of(w));
}

JournalPending db_journal_pending() {
  JournalState& s = journal_state();
  buffer_or_open();
  const uint64_t w = space_of(s.control).load(std::memory_order_acquire);
  if (!(w & kHeld)) {
    seal_open_chunks(s);
    const uint32_t used = used_of(s.buffer).load(std::memory_order_relaxed);
    uint32_t complete = complete_end(s.control, end_of(w));
    // Stuck at an open claim: its appender may have ended (appenders that claim meanwhile
    // take space after the end read here, which is all the voiding looks at).
    if (complete <= used && end_of(w) > used) {
      void_ended_claims(s, w);
      complete = complete_end(s.control, end_of(w));
    }
    publish(s, std::max(used, complete));
  }
  return JournalPending{used_of(s.buffer).load(std::memory_order_acquire),
                        appended_of(s.control).load(std::memory_order_acquire)};
}

bool db_journal_put_back(const unsigned char* records, uint32_t bytes) {
  JournalState& s = journal_state();
  JournalBuffer* b = buffer_or_open();
  MutexGuard journal(mutex_journal);
  const uint64_t w = hold_space(s);
  const uint32_t used = end_of(w);
  const uint64_t base = base_of(s.control).load(std::memory_order_relaxed);
  // The written position goes back to where the records start in either case: they are
  // about to leave the file, and a daemon that takes over counts what is written as
  // durable.
  written_of(s.control).store(base - bytes, std::memory_order_release);
  if (uint64_t(used) + bytes >= b->capacity) {
    release_space(s, w, used);
    return false;
  }
  std::memmove(b->records + bytes, b->records, used);
  std::memcpy(b->records, records, bytes);
  base_of(s.control).store(base - bytes, std::memory_order_relaxed);
  publish(s, used + bytes);
  release_space(s, w, used + bytes);
  return true;
}

void db_journal_consume(uint32_t bytes) {
  JournalState& s = journal_state();
  JournalBuffer* b = buffer_or_open();
  const uint64_t w = hold_space(s);
  const uint32_t used = end_of(w);
  if (bytes > used) {
    release_space(s, w, used);
    throw exception("Journal drain of " + std::to_string(bytes) + " bytes from a buffer of " + std::to_string(used));
  }
  std::memmove(b->records, b->records + bytes, used - bytes);
  std::memset(b->records + used - bytes, 0, bytes);
  base_of(s.control).fetch_add(bytes, std::memory_order_relaxed);
  publish(s, used - bytes);
  release_space(s, w, used - bytes);
}

JournalUnwritten db_journal_unwritten() {
  const JournalBuffer* b = buffer_or_open();
  JournalControl* c = journal_state().control;
  const uint64_t written = written_of(c).load(std::memory_order_acquire);
  const uint64_t base = base_of(c).load(std::memory_order_acquire);
  const uint32_t end = std::min(end_of(space_of(c).load(std::memory_order_acquire)), b->capacity);
  JournalUnwritten left{0, 0};
  // Whole records from the buffer's start; a claim that was never filled ends the walk.
  for (uint32_t at = 0; whole_at(b, at, end);) {
    const uint32_t length = read_u32(b->records + at);
    if (base + at >= written && read_u32(b->records + at + offsetof(JournalRecord, kind)) != jrn_padding) {
      ++left.records;
      left.bytes += length + kJournalFrameTrailer;
    }
    at += length + kJournalFrameTrailer;
  }
  return left;
}

}  // namespace kovra
