// The shared journal buffer and the journal records: every change of a journalled global
// and every transaction boundary is appended here by the engines, and drained into the
// journal files by the journal daemon. Journal files carry the same framed records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/rt_var.h"

namespace kovra {

struct RefRecord;
struct Value;

// ---- records ---------------------------------------------------------------------------

enum JournalKind : uint32_t {
  jrn_tstart = 1,
  jrn_tstart_nested = 2,
  jrn_set_full = 4,
  jrn_increment = 5,
  jrn_tcommit = 6,
  jrn_kill_node = 7,
  jrn_rollback_mark = 8,
  jrn_kill = 10,
  jrn_set_new = 11,
  jrn_set_delta = 12,
  jrn_set_bit = 13,
  jrn_marker = 14,
  jrn_backup_mark = 15,
  // A write flush took its dirty list here (body: the flush's uint32 number): every
  // change journalled before this record is in that flush or an earlier one.
  jrn_flush_begin = 16,
  // That flush is in the data files (body: its number).
  jrn_flush_done = 17,
  // The start-up rollback undoes a committed transaction whose changes may not all have
  // reached the data files: its commit no longer counts (process and transaction id of
  // the transaction).
  jrn_tcommit_revoked = 18,
  // Bytes of the buffer an appender had taken and did not live to fill (body: zeros,
  // process id the appender's, transaction id 0): skipped by every reader.
  jrn_padding = 19,
};

// The header every record starts with; integers little-endian, records at any byte
// address (read them with memcpy or through this packed struct).
#pragma pack(push, 1)
struct JournalRecord {
  uint32_t length;          // bytes of the record without the trailing copy
  uint32_t kind;            // JournalKind
  uint32_t process_id;      // the writer
  int64_t transaction_id;   // of the writer's open transaction; 0 outside one, in 14 and 15
};
#pragma pack(pop)
static_assert(sizeof(JournalRecord) == 20);
static_assert(offsetof(JournalRecord, transaction_id) == 12);

inline constexpr uint32_t kJournalHeaderSize = 20;
// Bounds of a global reference in a record: namespace and name of at most 255 bytes each
// (more is refused by the writers), the subscript count and an EncodedKey.
inline constexpr uint32_t kJournalReferenceLimit = 2 + 255 + 2 + 255 + 1 + 1024;
// The largest record any writer builds (kind 4 with two strings of the longest length); a
// length read from a journal file outside [kJournalHeaderSize, this] is damage.
inline constexpr uint32_t kJournalRecordLimit =
    kJournalHeaderSize + kJournalReferenceLimit + 2 * (2 + kMaxStringLength);
// A framed record is followed by a uint32 copy of its length.
inline constexpr uint32_t kJournalFrameTrailer = 4;

// Kinds that the journal-on flag silences and the duplicate check may drop.
bool db_journal_is_data_kind(uint32_t kind);

// ---- the shared buffer -----------------------------------------------------------------

// "%sKVRjb-%s": JournalCache MB (`size`) of buffer, then a JournalControl at offset
// `size`. capacity = size - 12; records are stored from offset 8, oldest first.
// Appenders take space without a lock: one compare-exchange on the space word of the
// control block claims the bytes of a run of records after those taken before, after
// the claim is written into the appender's slot; the records are copied in with no lock
// and the slot's claim is closed (a chunk stays open: see JournalAppender). The bytes
// after the space taken are zero. `used` is the end of a prefix of whole records, moved
// only by holders of mutex_journal: the journal daemon's look at what is pending seals
// the chunks open and moves it up to the first claim still open, and a hold of the space
// (`JournalHold`: the drain's removal, the put-back, the rollback's walk) seals them too,
// waits until no claim is open and moves it to the end of the space.
struct JournalBuffer {
  uint32_t capacity;  // written by the creator
  uint32_t used;      // bytes of whole framed records from offset 8 (see above)
  unsigned char records[8];  // really `capacity` bytes
};
static_assert(offsetof(JournalBuffer, used) == 4);
static_assert(offsetof(JournalBuffer, records) == 8);

// One appender's slot (a process's, or a thread's when several of one process append):
// the claim it is filling, so that one left unfilled by a process that ended is found
// and voided as padding records (jrn_padding) by whoever holds the space.
//
// Appends made inside a tree stripe's section claim a chunk: more space than their
// records take, kept open in the slot while the owner is idle, so that the next appends
// of that section and of the owner's later ones fill it without a claim of their own
// (the space word is one line every appender writes). Records keep the order of the
// changes they journal: the owner closes its chunk before it appends outside a stripe,
// and when it takes a stripe another process held last or mutex_cache sections ended
// since its last stripe (db_stripes_set_order_break), so what it appends then is
// claimed after every record appended before. A chunk's rest becomes padding records
// when it closes: at the owner's close, and when a holder of mutex_journal seals it (the
// drain's look at what is pending, every hold of the space), which it does while the
// owner is not copying into it (`state`).
struct alignas(64) JournalAppender {
  int32_t pid;      // the owner, 0 when free
  uint32_t start;   // the claim or chunk: from this offset in `records`,
  uint32_t length;  // so many bytes; 0 while none is open
  uint32_t fill;    // the bytes of whole records at the chunk's start
  uint32_t state;   // JournalAppenderState
};
enum JournalAppenderState : uint32_t {
  appender_idle = 0,     // the owner is not appending: an open chunk may be sealed
  appender_busy = 1,     // the owner claims space or copies records into its claim
  appender_sealing = 2,  // a holder of mutex_journal closes the owner's chunk
  appender_sealed = 3,   // it did: the owner's next append claims anew
};
inline constexpr int kJournalAppenderSlots = 1024;

// Byte positions in the stream of framed records ever appended since the instance
// started (each record counts its L + 4 bytes). durable <= written <= appended: records
// leave the buffer once written into the journal file, before the sync that makes
// them durable.
struct JournalControl {
  uint64_t appended;  // the end of `used`: every record up to it is whole in the buffer
  uint64_t durable;   // end of what the journal daemon has written and synced
  uint64_t written;   // end of what it has written into the file; under mutex_journal_file
  uint64_t wanted;    // the furthest position a waiter for durability has asked for
  uint64_t base;      // the position of the buffer's first record; changed while held
  uint32_t slots;     // appender slots ever claimed: those from 0 on are looked at
  int32_t drainer;    // the process moving records into the file now (its id; a taker
                      // asleep on the word adds 0x40000000), 0 for none
  uint32_t file_state;  // the journal daemon's current file: changes counted, open or not
  // Committers' syncs begun and not yet returned: a hint of how many run at once (one
  // whose syncer ended stays counted until a commit's wait for an answer goes
  // unanswered).
  uint32_t syncs_under_way;
  // The furthest written position a sync has begun for: a committer publishes it under
  // the drainer role before its sync, so commits up to it wait for that sync.
  uint64_t syncing;
  // The space word: the end of the space taken (bytes from offset 8, low 32 bits), the
  // round (bits 32-62, counted up at the end of every hold) and the hold (bit 63).
  alignas(64) uint64_t space;
  JournalAppender appenders[kJournalAppenderSlots];
};
static_assert(offsetof(JournalControl, space) == 64);

// Holds the space while it lives, for a caller that holds mutex_journal: no claim is
// open meanwhile, `used` and `appended` count every record appended, and the buffer
// changes only by the caller. Claims of appenders that ended in the middle of theirs are
// voided first (the records they finished stay). The first hold after a holder that
// died holding takes its hold over.
class JournalHold {
 public:
  JournalHold();
  ~JournalHold();
  JournalHold(const JournalHold&) = delete;
  JournalHold& operator=(const JournalHold&) = delete;
};

// Opens (the service: creates) the buffer once per process: the creator writes capacity
// and used. Needs the ServerBlock held (JournalCache). No block, or a buffer that cannot
// be mapped or viewed, throws message 37. The operations below open it on first use.
JournalBuffer* db_journal_buffer_open();
// Unmaps it and forgets the process-local state.
void db_journal_buffer_close();
// The open buffer and its control block; null when not open.
JournalBuffer* db_journal_buffer();
JournalControl* db_journal_control();

// Appends one built record (its first uint32 is L), with no lock: drops it when it is a
// data record equal byte for byte to the last stored record (still in the buffer), else
// stores it when the space taken + L + 4 < capacity, raising ev_jd_flush when more than
// half is taken. When the
// buffer is full it raises ev_jd_flush and sleeps SpinTimeout until there is room. The
// record follows a change already made, so the wait obeys neither a terminate nor a
// Ctrl-C: both stay pending for the next check after the operation. Changes make sure of
// room before they take their section (db_journal_reserve), so that this wait is the
// rare exception, never the way a full buffer stops the instance. A wait of many
// seconds (no journal daemon) is logged once per append.
void db_journal_append(const unsigned char* record);
// Appends a run of built records laid one after another (`bytes` in all), in order,
// storing as many as have room in each claim of space, with the same rules and waits as
// db_journal_append. A record of a wrong length throws before any is stored.
void db_journal_append_records(const unsigned char* records, size_t bytes);
// The same for a run of records laid out as the buffer holds them, each followed by four
// bytes of zero where its trailing length goes (a KILL section's, db_journal_put_kill):
// copied in at once, then the trailing lengths written. Their lengths are the builder's
// to get right (none longer than a record may be, the run no longer than
// db_journal_reserve_limit()); only the first record is compared with the last one
// stored under the duplicate rule.
void db_journal_append_framed(const unsigned char* records, size_t bytes);
// The same without waiting for room: false when the buffer has no room (the journal
// daemon's own marker). A dropped duplicate is true.
bool db_journal_try_append(const unsigned char* record);

// The append of one record built in place: inside a tree stripe's section, room for a
// record of `length` bytes (its trailing length apart) in this appender's open chunk, where
// the writer builds it with its first uint32 left 0, or null when the chunk has no such
// room (or none is open, or this is outside a stripe section): the writer then builds it
// elsewhere and appends it. While the room is out the chunk is not sealed, so the writer
// builds the record at once, with nothing that may throw, and ends with
// db_journal_place_done, which stores it (its length and trailing length written last),
// or drops it when it is a data record equal to the last one stored, as an append does.
unsigned char* db_journal_place(uint32_t length);
void db_journal_place_done(uint32_t length);
// The same for a data record of a prepared reference and one value (SET of a new node,
// $INCREMENT) at once: built from `header` (its length left to this) into the open
// chunk and stored, or dropped as a repeat of the last record; false, with nothing
// changed, when the chunk has no room for it (the writer then appends it as usual).
struct JournalReference;
bool db_journal_place_value(const JournalRecord& header, const JournalReference& reference, const Value* value);

// The position at the end of the space taken now: every record appended so far, whole or
// still being copied, lies before it.
uint64_t db_journal_position();
// The bytes of the buffer taken now, records whole or still being copied.
uint32_t db_journal_buffered();
// Waits until the journal daemon has made everything up to `position` durable: records
// the position as wanted, raises ev_jd_flush and waits for its done or failed answer
// (generations read first), running db_wait_checks between slices. False when a flush
// failed meanwhile, or when `limit_ms` (when not negative) has passed without the answer.
bool db_journal_wait_durable(uint64_t position, int64_t limit_ms = -1);
// The journal daemon, after syncing the file: everything up to `position` is durable.
// The stored value only grows.
void db_journal_set_durable(uint64_t position);
// The journal daemon, holding mutex_journal_file, after writing records into the file:
// everything up to `position` is there (synced or not).
void db_journal_set_written(uint64_t position);
// Whether a waiter wants a position durable that is not yet.
bool db_journal_durability_wanted();

// For the journal daemon's drain, the caller holding mutex_journal: the bytes of whole
// records stored now (`used` moved up to the first claim still open; when that claim
// keeps it where it was and every claim open is of an ended appender, those are voided
// first) and the position at their end,
struct JournalPending {
  uint32_t bytes;
  uint64_t end_position;
};
JournalPending db_journal_pending();
// and, once it has written the first `bytes` of them, their removal (holding the space):
// the records appended meanwhile move to offset 8, and the bytes they leave are cleared.
void db_journal_consume(uint32_t bytes);
// The journal daemon, after a failed sync, holding no journal mutex: records it took out
// and wrote (the `bytes` just before the buffer's first record) back in front of the
// buffer under mutex_journal, the written position moved back to their start. False
// (nothing changed) without room for them.
bool db_journal_put_back(const unsigned char* records, uint32_t bytes);

// For the service's stop, once every other process of the instance has ended (the
// buffer changes no more): the records appended that the journal daemon never wrote into
// the journal file, padding left out. Only looks: takes no lock and waits for nothing,
// as the daemon may have died holding what it holds.
struct JournalUnwritten {
  uint64_t records;
  uint64_t bytes;  // framed, their trailers included
};
JournalUnwritten db_journal_unwritten();

// ---- writers (db_journal_write.cpp) ----------------------------------------------------

// While one lives (the outermost of nested ones), this process's writers collect their
// records instead of appending each, and its end appends them together in order
// (db_journal_append_records): a run of records for one claim of space. A run
// too long for the collecting area goes in pieces, each as soon as it is built.
class JournalBatch {
 public:
  JournalBatch();
  ~JournalBatch();
  JournalBatch(const JournalBatch&) = delete;
  JournalBatch& operator=(const JournalBatch&) = delete;
};

// A data record's reference R made ahead of its record: the reference's namespace (the
// process's current one when it names none), its name, and the subscript count and
// EncodedKey. A change makes it before it takes mutex_cache, so that only its values and
// the append remain inside the section.
struct JournalReference {
  uint32_t length = 0;
  unsigned char bytes[kJournalReferenceLimit];
};
// Made from a key whose length in bytes the caller knows. SUBSCRIPT when a name or the
// key is too long for it.
void db_journal_prepare_reference(JournalReference& out, const RefRecord& ref, const unsigned char* key, int count,
                                  size_t key_length);

// The front of a data record's reference, the namespace and name alone, made once for
// the many records of one change: a KILL journals every node it deletes under it.
struct JournalGlobal {
  uint32_t length = 0;
  unsigned char bytes[2 + 255 + 2 + 255];
};
void db_journal_prepare_global(JournalGlobal& out, const RefRecord& ref);
// A data record's reference made from its global's front made before (the same bytes as
// from its RefRecord).
void db_journal_prepare_reference(JournalReference& out, const JournalGlobal& global, const unsigned char* key,
                                  int count, size_t key_length);

// ---- room before a change ----------------------------------------------------------------
// A change appends its records after it is made and may not wait then: a full buffer
// would stall it holding its tree's stripe or mutex_cache, and every session needing
// those with it. So a storage operation makes sure of room first, outside every section,
// for the largest records it may append (a bound from its key and value sizes), and
// waits there while the buffer lacks it. The room asked for always keeps a margin free
// for the records of operations that looked at the room at the same time.

// The most bytes the one record of a SET, $INCREMENT or SET $BIT of `reference` to a
// value of `value_bytes` (its rt_var_size) takes in the buffer, an old value of the
// longest size included: a replace records the old value too.
uint32_t db_journal_change_bound(const JournalReference& reference, size_t value_bytes);
// The size of the longest value a record holds (rt_var_size of the longest string).
inline constexpr size_t kJournalLongestValue = kMaxStringLength + 2;
// The bytes the record of a KILL of one node of `global`, with a key of `key_length`
// bytes and a removed value of `value_bytes` (0: none), takes in the buffer.
uint32_t db_journal_kill_bytes(const JournalGlobal& global, size_t key_length, size_t value_bytes);
// Whether the buffer has room for `bytes` of records and the margin now: one load of the
// space word, no write.
bool db_journal_has_room(uint32_t bytes);
// Makes sure of room for `bytes` of records before an operation takes its section:
// returns at once when there is room, or when the caller already holds a section or a
// mutex slot (its append waits then, as it must); else asks the journal daemon to drain
// and waits until there is room, running db_wait_checks between slices, so a terminate
// request or a Ctrl-C ends the wait with its error before anything is changed. A wait of
// many seconds is logged once.
void db_journal_reserve(uint32_t bytes);
// The bytes of records the buffer has room for now beyond the margin, at most
// db_journal_reserve_limit(): what an operation whose records are many (a KILL's
// section, under mutex_cache) takes nodes up to.
uint32_t db_journal_room();
// The largest room db_journal_reserve may be asked for: a share of the buffer, at least
// one record of the largest size.
uint32_t db_journal_reserve_limit();

// Each writer builds its record in the process's record area with the header (kind, own
// process id, the process's transaction id) and appends it. `key`/`count`: an EncodedKey
// and its subscript count. Kinds 4, 7, 10 to 13 write nothing while the process's
// journal-on flag is 0.
void db_journal_write_tstart();
void db_journal_write_tstart_nested(int32_t tlevel_before);
void db_journal_write_tcommit();  // $TLEVEL from the ProcessContext
// For the process whose transaction `transaction_id` was rolled back (this one, or a dead
// one at its clean-up).
void db_journal_write_rollback_mark(uint32_t process_id, int64_t transaction_id);
// A KILL of one node of the prepared global, `key`/`count` its whole key: kind 7 with
// the removed value, kind 10 without one.
void db_journal_write_kill(const JournalGlobal& global, const unsigned char* key, int count, const Value* removed);
// The same records built by a KILL that deletes many nodes at once, one after another in
// its own area, and appended together: the front every record of the KILL begins with
// (its header but the length, the global's namespace and name) made once (`on`: the
// process journals), each node's whole key given as the front it shares with another key
// and its own bytes.
struct JournalKillHeader {
  bool on = false;
  uint32_t length = 0;  // of `bytes`
  unsigned char bytes[kJournalHeaderSize + sizeof JournalGlobal::bytes];
};
void db_journal_kill_header(JournalKillHeader& out, const JournalGlobal& global);
struct JournalKillKey {
  int count;
  const unsigned char* front;
  size_t front_bytes;
  const unsigned char* own;
  size_t own_bytes;
};
// db_journal_put_kill (db_journal_put.h) builds each record.
// Appends a run of records built by db_journal_put_kill (db_journal_append_framed) after
// those a live JournalBatch has collected, which go first.
void db_journal_write_framed(const unsigned char* records, size_t bytes);
// The changes of one node, from its prepared reference (db_journal_prepare_reference).
// A replace is kind 12 when both values are strings and the delta is not larger, else
// kind 4.
void db_journal_write_set_replace(const JournalReference& reference, const Value* old_value, const Value* new_value);
void db_journal_write_set_new(const JournalReference& reference, const Value* value);
void db_journal_write_increment(const JournalReference& reference, const Value* value);
void db_journal_write_set_bit(const JournalReference& reference, int32_t position, int old_bit, int new_bit);
// Kind 14, transaction id 0, appended only when the buffer has room: its writers (the
// journal daemon, a transaction's start, the rollback of all) hold mutex_journal, which
// the journal daemon needs to make room, so none of them waits for it here.
bool db_journal_try_write_marker();
// Kinds 16 and 17, transaction id 0: the write daemon numbers each flush.
void db_journal_write_flush_begin(uint32_t flush);
void db_journal_write_flush_done(uint32_t flush);
// Kind 15: backup kind (1 full, 2 differential), id, and day, month, year of its date.
void db_journal_write_backup_mark(int backup_kind, int64_t backup_id, int day, int month, int year);

// A walk of the journal from the newest record back, told each record's kind: it has
// passed the horizon once it has met the newest flush-done record and then the
// flush-begin record of that flush. A transaction committed before the horizon has all
// of its changes in the data files; one committed after it may have only some of them
// there, so its commit does not count yet.
class FlushHorizon {
 public:
  void see(uint32_t kind) {
    if (kind == jrn_flush_done && state_ == 0) state_ = 1;
    else if (kind == jrn_flush_begin && state_ == 1) state_ = 2;
  }
  bool passed() const { return state_ == 2; }

 private:
  int state_ = 0;  // 0 no done record yet, 1 looking for its begin record, 2 passed
};

// Asks the journal daemon for a new journal file ($VIEW("JRNL",3)).
void db_journal_request_switch();

}  // namespace kovra
