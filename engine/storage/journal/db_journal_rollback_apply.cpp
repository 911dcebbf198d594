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
#include "engine/storage/journal/db_journal_record_body.h"
#include "engine/storage/journal/db_journal_rollback.h"
#include "engine/storage/journal/db_journal_rollback_walk.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"

namespace kovra {

namespace {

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
  RefRecord* ref = db_journal_read_reference(body);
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
      ok = db_journal_delta_values(body, &value, nullptr);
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
      ok = db_journal_delta_values(body, nullptr, &value);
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
