// The journal record writers: each builds its record in the process's record area and
// appends it. Called from the process's main thread only.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_put.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "platform/process.h"
#include "platform/program_image.h"

namespace kovra {

namespace {

constexpr const char* kModule = "db_journal";
constexpr size_t kNameLimit = 255;

// Records collected while a JournalBatch lives, appended together at its end: room for a
// few of the largest records, far more of the usual ones.
constexpr size_t kBatchBytes = 4 * size_t(kJournalRecordLimit);

struct RecordAreas {
  alignas(8) unsigned char single[kJournalRecordLimit];
  alignas(8) unsigned char batch[kBatchBytes];
  int batch_depth = 0;
  size_t batch_used = 0;
  // The record being built in place in the shared buffer (db_journal_place), if it is.
  unsigned char* placed = nullptr;
};

RecordAreas& areas() {
  KOVRA_LARGE_ZEROED static RecordAreas a;
  return a;
}

void append_batch(RecordAreas& a) {
  const size_t bytes = a.batch_used;
  a.batch_used = 0;
  if (bytes != 0) db_journal_append_records(a.batch, bytes);
}

// Where the record being built goes; only one at a time per process. Inside a batch it
// is built in place after the records collected so far, which go first when the largest
// record would not fit after them.
unsigned char* record_area() {
  RecordAreas& a = areas();
  if (a.batch_depth == 0) return a.single;
  if (kBatchBytes - a.batch_used < kJournalRecordLimit) append_batch(a);
  return a.batch + a.batch_used;
}

unsigned char* put_u16(unsigned char* p, size_t n) {
  const uint16_t x = uint16_t(n);
  std::memcpy(p, &x, sizeof x);
  return p + sizeof x;
}

unsigned char* put_counted(unsigned char* p, std::string_view text) {
  return journal_put_bytes(put_u16(p, text.size()), text.data(), text.size());
}

unsigned char* put_value(unsigned char* p, const Value* v) { return journal_put_bytes(p, v, rt_var_size(v)); }

// The header of a record of `kind` at the record area; its body follows at offset 20. A
// record whose `length` is given (header included) is built in place in the shared buffer
// when there is room for it there, outside a batch: nothing that may throw comes between
// its begin and its append then.
unsigned char* begin(uint32_t kind, uint32_t process_id, int64_t transaction_id, uint32_t length = 0) {
  JournalRecord header{0, kind, process_id, transaction_id};
  RecordAreas& a = areas();
  unsigned char* area = length != 0 && a.batch_depth == 0 ? db_journal_place(length) : nullptr;
  a.placed = area;
  if (!area) area = record_area();
  std::memcpy(area, &header, sizeof header);
  return area + kJournalHeaderSize;
}

unsigned char* begin(uint32_t kind, uint32_t length = 0) {
  return begin(kind, uint32_t(platform_process_id()), rt_name_utils_context().transaction_id, length);
}

// Writes the length of the record that ends at `end` and gives it back.
const unsigned char* finish(const unsigned char* end) {
  unsigned char* area = record_area();
  const uint32_t length = uint32_t(end - area);
  std::memcpy(area, &length, sizeof length);
  return area;
}

void append(const unsigned char* end) {
  RecordAreas& a = areas();
  if (a.placed) {
    const uint32_t length = uint32_t(end - a.placed);
    a.placed = nullptr;
    db_journal_place_done(length);
    return;
  }
  const unsigned char* record = finish(end);
  if (a.batch_depth == 0) {
    db_journal_append(record);
    return;
  }
  uint32_t length;
  std::memcpy(&length, record, sizeof length);
  a.batch_used += length;
}

bool journal_on() { return rt_name_utils_context().journal_on != 0; }

// The start of a data record of `body` bytes after its reference: header and reference.
unsigned char* begin_data(uint32_t kind, const JournalReference& reference, size_t body) {
  return journal_put_bytes(begin(kind, uint32_t(kJournalHeaderSize + reference.length + body)), reference.bytes,
                   reference.length);
}

// The reference's namespace (the process's current one when it names none) and name.
unsigned char* put_global(const RefRecord& ref, unsigned char* out) {
  // A name given as a number is its canonic text, made without the string stack.
  char nspace_digits[kNumberTextSize], name_digits[kNumberTextSize];
  std::string_view nspace = ref.nspace ? rt_var_text_of(ref.nspace, nspace_digits) : std::string_view{};
  if (nspace.empty()) {
    const ProcessContext& context = rt_name_utils_context();
    nspace = std::string_view(context.namespace_name, context.namespace_length);
  }
  const std::string_view name = rt_var_text_of(ref.name, name_digits);
  if (nspace.size() > kNameLimit || name.size() > kNameLimit) rt_raise_kind(ek_subscript, kModule, __LINE__);
  return put_counted(put_counted(out, nspace), name);
}

// The subscript count and the EncodedKey `key` of `length` bytes as it is.
unsigned char* put_key(unsigned char* p, const unsigned char* key, int count, size_t length) {
  if (length > kMaxKeyBytes) rt_raise_kind(ek_subscript, kModule, __LINE__);
  *p++ = uint8_t(count);
  return journal_put_bytes(p, key, length);
}

void check_count(int count) {
  if (count < 0 || count > kMaxSubscripts) rt_raise_kind(ek_subscript, kModule, __LINE__);
}

unsigned char* put_key(unsigned char* p, const unsigned char* key, int count) {
  check_count(count);
  return put_key(p, key, count, rt_gbl_key_length(count, key));
}

}  // namespace

JournalBatch::JournalBatch() { ++areas().batch_depth; }

JournalBatch::~JournalBatch() {
  RecordAreas& a = areas();
  if (--a.batch_depth == 0) append_batch(a);
}

void db_journal_prepare_global(JournalGlobal& out, const RefRecord& ref) {
  out.length = uint32_t(put_global(ref, out.bytes) - out.bytes);
}

void db_journal_write_tstart() { append(begin(jrn_tstart)); }

void db_journal_write_tstart_nested(int32_t tlevel_before) {
  append(journal_put_bytes(begin(jrn_tstart_nested), &tlevel_before, sizeof tlevel_before));
}

void db_journal_prepare_reference(JournalReference& out, const RefRecord& ref, const unsigned char* key, int count,
                                  size_t key_length) {
  check_count(count);
  out.length = uint32_t(put_key(put_global(ref, out.bytes), key, count, key_length) - out.bytes);
}

void db_journal_prepare_reference(JournalReference& out, const JournalGlobal& global, const unsigned char* key,
                                  int count, size_t key_length) {
  check_count(count);
  out.length = uint32_t(put_key(journal_put_bytes(out.bytes, global.bytes, global.length), key, count, key_length) -
                        out.bytes);
}

void db_journal_write_set_replace(const JournalReference& reference, const Value* old_value, const Value* new_value) {
  if (!journal_on()) return;
  if (rt_var_is_string(old_value) && rt_var_is_string(new_value)) {
    const std::string_view o = rt_var_string_view(old_value), n = rt_var_string_view(new_value);
    size_t p = 0;
    while (p < std::min(o.size(), n.size()) && o[p] == n[p]) ++p;
    size_t s = 0;
    while (s < std::min(o.size() - p, n.size() - p) && o[o.size() - 1 - s] == n[n.size() - 1 - s]) ++s;
    const size_t a = o.size() - p - s, b = n.size() - p - s;
    const size_t delta = 8 + o.size() + b, full = (o.size() + 2) + (n.size() + 2);
    if (full >= delta) {
      unsigned char* at = begin_data(jrn_set_delta, reference, 4 * 2 + p + a + b + s);
      at = put_counted(at, o.substr(0, p));
      at = put_counted(at, o.substr(p, a));
      at = put_counted(at, n.substr(p, b));
      at = put_counted(at, o.substr(o.size() - s));
      append(at);
      return;
    }
  }
  const size_t body = rt_var_size(old_value) + rt_var_size(new_value);
  append(put_value(put_value(begin_data(jrn_set_full, reference, body), old_value), new_value));
}

namespace {

// A data record of the reference and one value, built straight into this appender's open
// chunk when it has room (outside a batch), else in the record area and appended.
void write_value_record(uint32_t kind, const JournalReference& reference, const Value* value) {
  if (areas().batch_depth == 0) {
    const JournalRecord header{0, kind, uint32_t(platform_process_id()), rt_name_utils_context().transaction_id};
    if (db_journal_place_value(header, reference, value)) return;
  }
  append(put_value(begin_data(kind, reference, rt_var_size(value)), value));
}

}  // namespace

void db_journal_write_increment(const JournalReference& reference, const Value* value) {
  write_value_record(jrn_increment, reference, value);
}

void db_journal_write_tcommit() {
  const int32_t tlevel = rt_name_utils_context().tlevel;
  append(journal_put_bytes(begin(jrn_tcommit), &tlevel, sizeof tlevel));
}

void db_journal_write_kill(const JournalGlobal& global, const unsigned char* key, int count, const Value* removed) {
  const ProcessContext& context = rt_name_utils_context();
  if (context.journal_on == 0) return;
  unsigned char* p = begin(removed ? jrn_kill_node : jrn_kill, uint32_t(platform_process_id()), context.transaction_id);
  p = put_key(journal_put_bytes(p, global.bytes, global.length), key, count);
  append(removed ? put_value(p, removed) : p);
}

void db_journal_kill_header(JournalKillHeader& out, const JournalGlobal& global) {
  const ProcessContext& context = rt_name_utils_context();
  out.on = context.journal_on != 0;
  const JournalRecord record{0, jrn_kill_node, uint32_t(platform_process_id()), context.transaction_id};
  std::memcpy(out.bytes, &record, sizeof record);
  std::memcpy(out.bytes + kJournalHeaderSize, global.bytes, global.length);
  out.length = kJournalHeaderSize + global.length;
}

void db_journal_write_framed(const unsigned char* records, size_t bytes) {
  RecordAreas& a = areas();
  if (a.batch_depth > 0) append_batch(a);
  db_journal_append_framed(records, bytes);
}

void db_journal_write_rollback_mark(uint32_t process_id, int64_t transaction_id) {
  append(begin(jrn_rollback_mark, process_id, transaction_id));
}

void db_journal_write_set_new(const JournalReference& reference, const Value* value) {
  if (!journal_on()) return;
  write_value_record(jrn_set_new, reference, value);
}

void db_journal_write_set_bit(const JournalReference& reference, int32_t position, int old_bit, int new_bit) {
  if (!journal_on()) return;
  unsigned char* p = journal_put_bytes(begin(jrn_set_bit, uint32_t(kJournalHeaderSize + sizeof position + 2 + reference.length)),
                               &position, sizeof position);
  *p++ = uint8_t(old_bit ? 1 : 0);
  *p++ = uint8_t(new_bit ? 1 : 0);
  append(journal_put_bytes(p, reference.bytes, reference.length));
}

bool db_journal_try_write_marker() {
  return db_journal_try_append(finish(begin(jrn_marker, uint32_t(platform_process_id()), 0)));
}

void db_journal_write_flush_begin(uint32_t flush) {
  append(journal_put_bytes(begin(jrn_flush_begin, uint32_t(platform_process_id()), 0), &flush, sizeof flush));
}

void db_journal_write_flush_done(uint32_t flush) {
  append(journal_put_bytes(begin(jrn_flush_done, uint32_t(platform_process_id()), 0), &flush, sizeof flush));
}

void db_journal_write_backup_mark(int backup_kind, int64_t backup_id, int day, int month, int year) {
  unsigned char* p = begin(jrn_backup_mark, uint32_t(platform_process_id()), 0);
  *p++ = uint8_t(backup_kind);
  p = journal_put_bytes(p, &backup_id, sizeof backup_id);
  char date[12] = {};
  std::snprintf(date, sizeof date, "%02d.%02d.%04d", std::clamp(day, 0, 99), std::clamp(month, 0, 99),
                std::clamp(year, 0, 9999));
  append(journal_put_bytes(p, date, sizeof date));
}

void db_journal_request_switch() { rt_event_raise(ev_jd_switch); }

}  // namespace kovra
