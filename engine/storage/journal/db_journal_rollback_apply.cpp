// The undo of one journal record: its global reference read back into a reference,
// its database looked up, and the change reversed through the node changes of the
// global B-trees with the process's journal switch off, the reference checked and
// placed as the interpreter's global access places a change (the naked indicator is
// the interpreter's and is not touched).
#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "engine/core/rt_bit_codec.h"
#include "engine/core/rt_key.h"
#include "engine/core/rt_reftext.h"
#include "engine/core/rt_var.h"
#include "engine/storage/btree/db_gbl_node.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_rollback.h"
#include "engine/storage/journal/db_journal_rollback_walk.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"

namespace kovra {

namespace {

// Reads a record's body with every length checked against the record's end.
class BodyReader {
 public:
  BodyReader(const unsigned char* at, const unsigned char* end) : at_(at), end_(end) {}

  bool u8(uint8_t& x) { return take(&x, sizeof x); }
  bool u16(uint16_t& x) { return take(&x, sizeof x); }
  bool counted(std::string_view& text) {
    uint16_t n = 0;
    if (!u16(n) || size_t(end_ - at_) < n) return false;
    text = {reinterpret_cast<const char*>(at_), n};
    at_ += n;
    return true;
  }
  // An EncodedKey of `count` subscripts, each a length byte and its bytes.
  bool key(int count, const unsigned char*& key) {
    key = at_;
    for (int i = 0; i < count; ++i) {
      if (at_ >= end_ || *at_ > kMaxEncodedSubscript - 1 || size_t(end_ - at_) < size_t(*at_) + 1) return false;
      at_ += *at_ + 1;
    }
    return size_t(at_ - key) <= kMaxKeyBytes;
  }
  // A stored Value pushed on the StringStack: a string or a number.
  bool value(const Value*& v) {
    uint16_t header = 0;
    if (!u16(header)) return false;
    size_t n = header;
    if (header >= 0x8000) {
      const int16_t kind = int16_t(header);
      if (kind != vk_int32 && kind != vk_int64 && kind != vk_double) return false;
      n = kind == vk_int32 ? 4 : 8;
      if (size_t(end_ - at_) < n) return false;
      v = rt_var_push_typed(kind, at_, n);
    } else {
      if (size_t(end_ - at_) < n) return false;
      v = rt_var_push_bytes(n, reinterpret_cast<const char*>(at_));
    }
    at_ += n;
    return true;
  }
  bool done() const { return at_ == end_; }

 private:
  bool take(void* out, size_t n) {
    if (size_t(end_ - at_) < n) return false;
    std::memcpy(out, at_, n);
    at_ += n;
    return true;
  }
  const unsigned char* at_;
  const unsigned char* end_;
};

// The reference R as a global RefRecord on the StringStack; null when R is malformed.
RefRecord* read_reference(BodyReader& body) {
  std::string_view nspace, name;
  uint8_t count = 0;
  const unsigned char* key = nullptr;
  if (!body.counted(nspace) || !body.counted(name) || name.empty() || !body.u8(count) || count > kMaxSubscripts ||
      !body.key(count, key))
    return nullptr;
  RefRecord* ref = rt_var_ref(rt_gbl_key_make_ref(key, count));
  ref->ref_kind = rk_global;
  ref->nspace = rt_var_push_bytes(nspace.size(), nspace.data());
  ref->name = rt_var_push_bytes(name.size(), name.data());
  return ref;
}

// The old value of a delta record: leading bytes, old changed bytes, trailing bytes.
const Value* delta_old_value(BodyReader& body) {
  std::string_view leading, changed, added, trailing;
  if (!body.counted(leading) || !body.counted(changed) || !body.counted(added) || !body.counted(trailing))
    return nullptr;
  const size_t n = leading.size() + changed.size() + trailing.size();
  if (n > kMaxStringLength) return nullptr;
  Value* v = rt_var_alloc_string(n);
  char* out = rt_var_string_bytes(v);
  for (std::string_view part : {leading, changed, trailing}) {
    if (!part.empty()) std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
  return v;
}

// The new value of a delta record: leading bytes, new changed bytes, trailing bytes.
const Value* delta_new_value(BodyReader& body) {
  std::string_view leading, changed, added, trailing;
  if (!body.counted(leading) || !body.counted(changed) || !body.counted(added) || !body.counted(trailing))
    return nullptr;
  const size_t n = leading.size() + added.size() + trailing.size();
  if (n > kMaxStringLength) return nullptr;
  Value* v = rt_var_alloc_string(n);
  char* out = rt_var_string_bytes(v);
  for (std::string_view part : {leading, added, trailing}) {
    if (!part.empty()) std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
  return v;
}

void log_malformed(const unsigned char* record) {
  JournalRecord header;
  std::memcpy(&header, record, sizeof header);
  log_write_line("Rollback skipped a malformed journal record of kind %u, process %u, transaction %lld.",
                 header.kind, header.process_id, static_cast<long long>(header.transaction_id));
}

// The process's journal switch, off while the undo runs: the undo itself is not a
// change to roll back.
class JournalOff {
 public:
  JournalOff() : context_(rt_name_utils_context()), saved_(context_.journal_on) { context_.journal_on = 0; }
  ~JournalOff() { context_.journal_on = saved_; }
  JournalOff(const JournalOff&) = delete;
  JournalOff& operator=(const JournalOff&) = delete;

 private:
  ProcessContext& context_;
  int32_t saved_;
};

// The undo of a bit record: bit `position` of the node's plain bit string back to the
// old bit. A node that holds no such bit string is left as it is.
const Value* undo_bit(const Value* current, int32_t position, const Value* bit, int*) {
  if (!current || !rt_var_is_string(current) || position < 1) return nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(rt_var_string_bytes(current));
  if (rt_bit_plain_count(bytes, rt_var_string_length(current)) < position) return nullptr;
  Value* restored = rt_var_push_copy(current);
  rt_bit_put(reinterpret_cast<unsigned char*>(rt_var_string_bytes(restored)) + kBitHeaderBytes, position,
             rt_var_int32(bit) != 0);
  return restored;
}

// The record's reference read back and its database checked: null when it is skipped.
RefRecord* record_reference(BodyReader& body, const unsigned char* record, std::span<const int32_t> databases) {
  RefRecord* ref = read_reference(body);
  if (!ref) {
    log_malformed(record);
    return nullptr;
  }
  const int database = db_config_namespace_index(ref->nspace);
  if (database < 0 || !db_config_entry(database)->mount) return nullptr;
  if (!databases.empty() && std::find(databases.begin(), databases.end(), database) == databases.end()) return nullptr;
  return ref;
}

// The reference of an undo checked and placed for a change.
GlobalPlace undo_place(RefRecord& ref, const GlobalLines& lines) {
  db_gbl_node_check_subscripts(ref);
  return db_gbl_node_place(ref, lines, true);
}

}  // namespace

bool db_journal_apply_record(const unsigned char* record, uint32_t length, std::span<const int32_t> databases) {
  JournalRecord header;
  if (length < sizeof header) return false;
  std::memcpy(&header, record, sizeof header);
  if (!db_journal_is_data_kind(header.kind) || !db_journal_record_sane(record, length)) return false;
  const StringStackMark mark;
  BodyReader body(record + (header.kind == jrn_set_bit ? 26 : kJournalHeaderSize), record + length);
  RefRecord* ref = record_reference(body, record, databases);
  if (!ref) return false;

  // Every field is read and checked before anything is changed.
  const Value* value = nullptr;
  const Value* replaced = nullptr;
  bool ok = true;
  switch (header.kind) {
    case jrn_set_full:
      ok = body.value(value) && body.value(replaced);
      break;
    case jrn_kill_node:
      ok = body.value(value);
      break;
    case jrn_set_new:
      ok = body.value(replaced);
      break;
    case jrn_set_delta:
      ok = (value = delta_old_value(body)) != nullptr;
      break;
    default:
      break;  // kinds 10 and 13 carry nothing after R
  }
  if (!ok || !body.done()) {
    log_malformed(record);
    return false;
  }
  const JournalOff journal_off;
  switch (header.kind) {
    case jrn_set_full:
    case jrn_kill_node:
    case jrn_set_delta:
      db_gbl_node_set(*ref, undo_place(*ref, kSetLines), value);
      break;
    case jrn_kill:
    case jrn_set_new:
      db_gbl_tree_kill_value(*ref, undo_place(*ref, kKillLines));
      break;
    case jrn_set_bit: {
      int32_t position;
      std::memcpy(&position, record + kJournalHeaderSize, sizeof position);
      const Value* old_bit = rt_var_push_int(record[kJournalHeaderSize + sizeof position]);
      db_gbl_node_set_bit(*ref, undo_place(*ref, kSetBitLines), position, old_bit, undo_bit);
    }
  }
  return true;
}

bool db_journal_redo_record(const unsigned char* record, uint32_t length, std::span<const int32_t> databases) {
  JournalRecord header;
  if (length < sizeof header) return true;
  std::memcpy(&header, record, sizeof header);
  if (!db_journal_is_data_kind(header.kind) && header.kind != jrn_increment) return true;
  if (!db_journal_record_sane(record, length)) return false;
  const StringStackMark mark;
  BodyReader body(record + (header.kind == jrn_set_bit ? 26 : kJournalHeaderSize), record + length);
  RefRecord* ref = record_reference(body, record, databases);
  if (!ref) return true;
  const Value* value = nullptr;
  const Value* old = nullptr;
  bool ok = true;
  switch (header.kind) {
    case jrn_set_full:
      ok = body.value(old) && body.value(value);
      break;
    case jrn_increment:
    case jrn_set_new:
      ok = body.value(value);
      break;
    case jrn_kill_node:
      ok = body.value(old);
      break;
    case jrn_set_delta:
      ok = (value = delta_new_value(body)) != nullptr;
      break;
    default:
      break;  // kinds 10 and 13 carry nothing after R
  }
  if (!ok || !body.done()) {
    log_malformed(record);
    return false;
  }
  const JournalOff journal_off;
  switch (header.kind) {
    case jrn_set_full:
    case jrn_increment:
    case jrn_set_new:
    case jrn_set_delta:
      db_gbl_node_set(*ref, undo_place(*ref, kSetLines), value);
      break;
    case jrn_kill_node:
    case jrn_kill:
      db_gbl_tree_kill_value(*ref, undo_place(*ref, kKillLines));
      break;
    case jrn_set_bit: {
      int32_t position;
      std::memcpy(&position, record + kJournalHeaderSize, sizeof position);
      const Value* new_bit = rt_var_push_int(record[kJournalHeaderSize + sizeof position + 1]);
      db_gbl_node_set_bit(*ref, undo_place(*ref, kSetBitLines), position, new_bit, undo_bit);
    }
  }
  return true;
}

}  // namespace kovra
