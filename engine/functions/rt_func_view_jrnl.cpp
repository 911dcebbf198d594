/*
 * Serves the journal items of $VIEW, numbered 1 to 9. Some read the server block that the
 * processes share or ask for a file switch or a truncation; the others work on a journal file
 * opened for viewing. Items 8 and 9 name no file themselves, so they depend on the one item 6
 * opened, until item 7 closes it. Both hand their fields back through a variable the caller names
 * as text, filling its subscripts 1, 2 and so on. A wrong item number or argument count raises an
 * error.
 */
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/rt_reftext.h"
#include "engine/functions/kvr_f_reference_text.h"
#include "engine/functions/rt_func_view_areas.h"
#include "engine/functions/rt_func_view_args.h"
#include "engine/functions/rt_func_view_db.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_view.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"

namespace kovra {

namespace {

// The field may fill its array with no NUL at the end, so the search for one stops at the array's
// size.
std::string field_text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

const Value* journal_folder(const ViewArgs& a) {
  a.expect(2, __LINE__);
  const ServerBlock* block = shm_server_block_held();
  return rt_func_view_text_result(block != nullptr ? field_text(block->journal_dir, sizeof block->journal_dir) : "");
}

// Copied under the shared mutex, which the journal daemon holds while it switches files.
const Value* current_file(const ViewArgs& a) {
  a.expect(2, __LINE__);
  const ServerBlock* block = shm_server_block_held();
  if (block == nullptr) return rt_func_view_empty();
  shm_shared_mutex_lock();
  // A private copy is taken here so that the mutex is held for the copy alone and the result is
  // pushed after the unlock.
  const std::string path = field_text(block->current_journal, sizeof block->current_journal);
  shm_shared_mutex_unlock();
  return rt_func_view_text_result(path);
}

// The value the caller gave as text, made a global reference of a record: its
// namespace is left out when it is the process's own.
const Value* reference_text(const Value* field) {
  // A copy of the record, so that clearing its namespace below leaves the caller's value as it
  // was.
  RefRecord ref = *rt_var_ref(field);
  const ProcessContext& context = rt_name_utils_context();
  const std::string_view own(context.namespace_name, context.namespace_length);
  if (ref.nspace != nullptr && rt_name_utils_equal(rt_var_string_view(ref.nspace), own)) ref.nspace = nullptr;
  return kvr_f_reference_text(ref, nullptr);
}

// variable(1), variable(2), ... set to the values in order.
void set_numbered(const Value* variable, const std::vector<const Value*>& values) {
  // The variable arrives as text and may have subscripts of its own; the values go one level below
  // them.
  Value* reference = rt_linear_parse_ref(rt_var_string_of(variable));
  RefRecord& ref = *rt_var_ref(reference);
  // One more subscript is added below, so a reference that already has the maximum is refused
  // before anything is set.
  if (ref.count >= int32_t(kMaxSubscripts)) rt_func_view_fail(__LINE__);
  // The base count stays fixed, so each turn overwrites the same last slot: for X("a") it is 1,
  // and the values go to X("a",1), X("a",2) and so on.
  const int32_t count = ref.count;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const StringStackMark mark;
    ref.count = count + 1;
    ref.subscripts[count] = rt_var_push_int(int32_t(i + 1));
    rt_func_view_set_variable(reference, values[i]);
  }
}

const Value* header_fields(const ViewArgs& a) {
  a.expect(3, __LINE__);
  JournalViewHeader header;
  // When the header cannot be read the variable is left untouched, and the result is the empty
  // string either way, so the caller must look at the variable.
  if (db_journal_view_header(header)) {
    const StringStackMark mark;
    // The order is the interface: 1 version, 2 previous file, 3 next file, 4 journal id.
    set_numbered(a.at(2), {rt_var_push_int(header.version), rt_func_view_text_result(header.previous),
                           rt_func_view_text_result(header.next), rt_var_push_int64(header.journal_id)});
  }
  return rt_func_view_empty();
}

// Every field made before any is set: a record that cannot be read sets nothing.
const Value* record_fields(const ViewArgs& a) {
  a.expect(4, __LINE__);
  const int64_t position = a.integer64(2);
  // Taken before the record is read, because its fields are values that must stay valid until they
  // have been set.
  const StackMark mark = rt_var_stack_mark();
  JournalViewRecord record;
  if (!db_journal_view_record(position, record)) {
    rt_var_stack_restore(mark);
    // The same "previous,next" form as a success, with both parts empty.
    return rt_var_push_cstr(",");
  }
  // Counted from 0, so the caller finds the reference in variable(4). A shorter record, or another
  // kind of value there, passes unchanged.
  const std::size_t reference_field = 3;
  if (record.fields.size() > reference_field && rt_var_kind(record.fields[reference_field]) == vk_ref)
    record.fields[reference_field] = reference_text(record.fields[reference_field]);
  set_numbered(a.at(3), record.fields);
  // Only after the fields are stored may they be dropped; the result is pushed afterwards and so
  // outlives the restore.
  rt_var_stack_restore(mark);
  return rt_func_view_text_result(record.previous + "," + record.next);
}

}  // namespace

const Value* rt_func_view_jrnl_area(std::span<const Value* const> args, ExecContext&) {
  const ViewArgs a(args, kViewModule);
  switch (a.item()) {
    case 1: return journal_folder(a);
    case 2: return current_file(a);
    case 3:
      a.expect(2, __LINE__);
      db_journal_request_switch();
      return rt_func_view_empty();
    case 4: a.expect(3, __LINE__); return rt_var_push_int(db_journal_view_check_file(a.text(2)) ? 1 : 0);
    case 5:
      a.expect(2, __LINE__);
      rt_event_raise(ev_jd_truncate);
      return rt_func_view_empty();
    case 6: a.expect(3, __LINE__); return rt_func_view_text_result(db_journal_view_open(a.text(2)));
    case 7:
      a.expect(2, __LINE__);
      db_journal_view_close();
      return rt_func_view_empty();
    case 8: return header_fields(a);
    case 9: return record_fields(a);
    // No return follows the switch, so this call must not come back.
    default: a.fail(__LINE__);
  }
}

}  // namespace kovra
