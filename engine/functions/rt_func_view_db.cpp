/*
 * Carries out the numbered items of the DB area. The area function wraps the arguments in Args,
 * checks the item number, and a switch either calls a storage service directly or goes to a
 * helper. Each check passes its own __LINE__, so the raised FUNCTION tells which test failed.
 * Helpers that touch blocks do so inside a CacheSection, entered after their arguments are
 * checked. Export services answer with a text that is empty on success, which becomes 0, and the
 * items that fill a variable do it through the rt_func_view_set_variable upcall.
 */
#include "engine/functions/rt_func_view_db.h"

#include <algorithm>
#include <limits>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/devices/rt_dev.h"
#include "engine/storage/backup/rt_backup.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/export/rt_blockexp.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_ed.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_view_db";
constexpr int kFirstItem = 1;
constexpr int kLastItem = 29;
constexpr size_t kPathLimit = 259;
constexpr int32_t kMbLimit = 131072;
constexpr size_t kNamesLimit = 32766;
// The list adds one subscript to the caller's reference, so a reference with 61 still fits and one
// with 62 is refused.
constexpr int kListSubscriptLimit = 61;
constexpr int kLineListSubscripts = 618;

void set_variable_unbuilt(const Value* reference, const Value*) {
  rt_raise_kind(ek_unimplemented, kModule, __LINE__, reference);
}

// The arguments of one call: "DB", the item, then the item's own.
class Args {
 public:
  explicit Args(std::span<const Value* const> args) : args_(args) {}
  size_t count() const { return args_.size(); }
  // FUNCTION unless the count is one of those given.
  void expect(size_t n, int line) const { expect(n, n, line); }
  void expect(size_t low, size_t high, int line) const {
    if (count() < low || count() > high) fail(line);
  }
  // Passing the count itself as the upper bound makes that half of the test always hold, so extra
  // arguments are accepted and ignored.
  void expect_at_least(size_t low, int line) const { expect(low, count(), line); }
  [[noreturn]] static void fail(int line) { rt_raise_kind(ek_function, kModule, line); }

  const Value* at(size_t i) const { return args_[i]; }
  // No StringStackMark is set in these conversions, unlike those of ViewArgs: what they push stays
  // on the stack after they return. The text itself is a copy.
  std::string text(size_t i) const { return std::string(rt_var_string_view(rt_var_string_of(args_[i]))); }
  int32_t integer(size_t i) const { return rt_var_int32(rt_var_int_of(args_[i])); }
  bool truth(size_t i) const { return rt_var_int32(rt_var_truth_of(args_[i])) != 0; }

  // A database by its whole name, any letter case.
  int32_t database(size_t i, int line) const {
    const int index = db_config_database_index(rt_var_string_of(args_[i]));
    if (index < 0) fail(line);
    return index;
  }
  // A block number of the database: not negative and below its current size.
  uint64_t block(size_t i, int32_t database, int line) const {
    // The sign is tested before the cast, since a negative number would turn into a huge unsigned
    // one. A database of 10 blocks takes 0 to 9.
    const int64_t block = rt_var_int64(rt_var_int64_of(args_[i]));
    if (block < 0 || uint64_t(block) >= db_config_total_size(db_config_entry(database)) / kBlockSize) fail(line);
    return uint64_t(block);
  }
  // Accepts 1 to 259 bytes; the limit counts bytes, not characters.
  std::string path(size_t i, int line) const {
    std::string path = text(i);
    if (path.empty() || path.size() > kPathLimit) fail(line);
    return path;
  }
  // The caller gives the upper bound; 0 and negative sizes are refused for every item that uses
  // this.
  int32_t megabytes(size_t i, int32_t high, int line) const {
    const int32_t mb = integer(i);
    if (mb < 1 || mb > high) fail(line);
    return mb;
  }

 private:
  std::span<const Value* const> args_;
};

const Value* empty() { return rt_var_push_cstr(""); }
const Value* text_value(const std::string& text) { return rt_var_push_bytes(text.size(), text.data()); }
// An export service's result: 0, or its text.
const Value* service_result(const std::string& text) { return text.empty() ? rt_var_push_int(0) : text_value(text); }

// A progress line of the backup and restore services, to the current device.
void report_line(std::string_view line) {
  // Drops the pushed line after it is written, so a long backup does not pile up one value per
  // progress line.
  const StringStackMark mark;
  rt_dev_write_string(rt_var_push_bytes(line.size(), line.data()));
  rt_dev_write_newline();
}

// A stored checksum of 0 passes without computing anything, so such a block counts as sound
// whatever it contains.
bool crc_sound(const uint8_t* block) {
  const uint32_t stored = db_block_stored_crc(block);
  return stored == 0 || stored == db_block_crc_of(block);
}

// The block as it is now (the pool's page, else its data file), under mutex_cache.
void peek(int32_t database, uint64_t block, uint8_t* out) {
  // The section lasts just for the copy. Callers then work on their own bytes, which later changes
  // to the block do not reach.
  const CacheSection section(0);
  db_buf_peek_block(database, block, out);
}

// Asks for growth in steps of one megabyte, 1 when no size is given. The request is cut to the
// whole megabytes left below the limit: with a limit of 100 MB, a size of 98 MB and a request for
// 5, two steps are asked for. When less than one whole megabyte is left, the loop makes no
// request.
const Value* grow_database(const Args& a) {
  a.expect(3, 4, __LINE__);
  const int32_t database = a.database(2, __LINE__);
  const DatabaseEntry* entry = db_config_entry(database);
  if (!entry->mount || db_config_readonly(*entry)) Args::fail(__LINE__);
  int64_t mb = a.count() == 4 ? a.megabytes(3, std::numeric_limits<int32_t>::max(), __LINE__) : 1;
  // A limit of 0 means that none is set, so the request is not cut.
  const uint64_t limit = db_config_size_limit(entry);
  const uint64_t size = db_config_total_size(entry);
  if (limit != 0 && size < limit) mb = std::min<int64_t>(mb, int64_t((limit - size) / kMbBytes));
  // One section covers the whole loop, so the requests are entered together under the mutex.
  const CacheSection section(0);
  for (int64_t k = 0; k < mb; ++k) db_ed_request_expand(database);
  return empty();
}

const Value* read_block(const Args& a) {
  a.expect(4, __LINE__);
  const int32_t database = a.database(2, __LINE__);
  const uint64_t block = a.block(3, database, __LINE__);
  // The result value is allocated at full block size first and filled in place, which spares a
  // second copy of the block.
  Value* image = rt_var_alloc_string(kBlockSize);
  peek(database, block, reinterpret_cast<uint8_t*>(rt_var_string_bytes(image)));
  return image;
}

// The block's page replaced whole by the image (zeros after it), without reading the
// data file: a damaged block can be rewritten.
const Value* write_block(const Args& a) {
  a.expect(5, __LINE__);
  const int32_t database = a.database(2, __LINE__);
  const uint64_t block = a.block(3, database, __LINE__);
  // The view points into the argument or its pushed text; it stays usable to the copy below
  // because no mark is dropped in between.
  const std::string_view image = rt_var_string_view(rt_var_string_of(a.at(4)));
  const CacheSection section(1);
  // The page pointer is null until the fetch fills it in. The guard is set up before the fetch, so
  // it covers the reference from then on, even if something raises.
  BlockRef ref{database, block, nullptr};
  BlockRefGuard guard(ref);
  db_buf_ref_fetch_new(ref);
  // An image longer than a block is cut at kBlockSize, so the copy cannot run past the page.
  std::copy_n(image.data(), std::min(image.size(), kBlockSize), ref.page);
  // Releasing as changed is what tells the pool that the page now differs from the data file; it
  // has to follow the copy.
  guard.release(release_changed);
  // The test holds when the block is its own map block. What the allocator remembers about long
  // values in this database may no longer match a map that was just overwritten, so it is dropped.
  if (block == db_mb_map_of(block)) db_alloc_forget_long_values(database);
  return empty();
}

const Value* allocate_block(const Args& a) {
  a.expect(4, __LINE__);
  const int32_t database = a.database(2, __LINE__);
  const int32_t type = a.integer(3);
  // Tested as a range, so every type numbered between these two is accepted as well.
  if (type < blk_directory || type > blk_long_value) Args::fail(__LINE__);
  const CacheSection section(kGblTreePages);
  // Block 0 is just a starting value: db_alloc_block puts the number of the block it chose into
  // ref, and that number is the result.
  BlockRef ref{database, 0, nullptr};
  db_alloc_block(ref, uint8_t(type));
  return rt_var_push_int64(int64_t(ref.block));
}

const Value* free_block(const Args& a) {
  a.expect(4, __LINE__);
  const int32_t database = a.database(2, __LINE__);
  const uint64_t block = a.block(3, database, __LINE__);
  // Entered with kGblTreePages, as in allocate_block, and not with the single page that
  // write_block uses.
  const CacheSection section(kGblTreePages);
  db_free_block(BlockRef{database, block, nullptr});
  return empty();
}

const Value* database_names(const Args& a) {
  a.expect(2, 3, __LINE__);
  // With a third argument the item becomes a yes or no question about that one name, and no list
  // is built.
  if (a.count() == 3) return rt_var_push_int(db_config_find_database_value(rt_var_string_of(a.at(2))) ? 1 : 0);
  std::string names;
  for (int i = 0; i < db_config_database_count(); ++i) {
    const std::string_view name = db_config_entry(i)->name;
    // The separator is counted from the second name on, before anything is appended. Names A and
    // BC make A*BC, 4 bytes: 1 for the first, then 1 + 1 + 2.
    if (names.size() + (i > 0 ? 1 : 0) + name.size() > kNamesLimit) rt_raise_mcode(75, ek_maxstring, kModule, __LINE__);
    if (i > 0) names += '*';
    names += name;
  }
  return text_value(names);
}

const Value* block_sound(const Args& a) {
  a.expect(4, __LINE__);
  const int32_t database = a.database(2, __LINE__);
  const uint64_t block = a.block(3, database, __LINE__);
  uint8_t bytes[kBlockSize];
  // The checksum is computed on this local copy, after the section has ended, so other users of
  // the cache do not wait for it.
  peek(database, block, bytes);
  return rt_var_push_int(crc_sound(bytes) ? 1 : 0);
}

// Every block, one mutex_cache section each, with the safe point and the Ctrl-C check
// between blocks.
const Value* database_sound(const Args& a) {
  a.expect(3, __LINE__);
  const int32_t database = a.database(2, __LINE__);
  // The count is taken once, so blocks added while the scan runs are not looked at.
  const uint64_t blocks = db_config_total_size(db_config_entry(database)) / kBlockSize;
  uint8_t bytes[kBlockSize];
  for (uint64_t block = 0; block < blocks; ++block) {
    // Called before the peek, when this loop holds no section, so a wait here does not keep
    // mutex_cache from others.
    db_wait_checks();
    peek(database, block, bytes);
    // The first bad block ends the scan; the result does not say which one it was.
    if (!crc_sound(bytes)) return rt_var_push_int(0);
  }
  return rt_var_push_int(1);
}

const Value* database_size(const Args& a) {
  a.expect(3, __LINE__);
  const DatabaseEntry* entry = db_config_entry(a.database(2, __LINE__));
  const uint64_t limit = db_config_size_limit(entry);
  // Gives size and limit in whole megabytes, rounded down: 100,250 for a limit of 250 MB, and 100
  // with a trailing comma when there is no limit.
  std::string text = std::to_string(db_config_total_size(entry) / kMbBytes) + ",";
  if (limit != 0) text += std::to_string(limit / kMbBytes);
  return text_value(text);
}

const Value* all_readonly(const Args& a) {
  a.expect(3, __LINE__);
  const bool readonly = a.truth(2);
  // Databases that are not mounted are passed over and keep their switch as it is.
  for (int i = 0; i < db_config_database_count(); ++i)
    if (DatabaseEntry* entry = db_config_entry(i); entry->mount) db_config_set_readonly(*entry, readonly);
  return empty();
}

const Value* one_readonly(const Args& a) {
  a.expect(3, 4, __LINE__);
  DatabaseEntry* entry = db_config_entry(a.database(2, __LINE__));
  // Read before the change, so the result is the former state. A caller can keep it and pass it
  // back later to restore the switch; with three arguments the item only asks.
  const bool before = db_config_readonly(*entry);
  if (a.count() == 4) db_config_set_readonly(*entry, a.truth(3));
  return rt_var_push_int(before ? 1 : 0);
}

const Value* export_global(const Args& a) {
  a.expect(5, __LINE__);
  const std::string path = a.path(2, __LINE__);
  const Value* nspace = rt_var_string_of(a.at(3));
  const std::string global = a.text(4);
  // The name is checked before the service is called, so a bad one raises FUNCTION and the export
  // is not started.
  if (global.size() > kMaxNameLength || !rt_linear_is_m_name(global)) Args::fail(__LINE__);
  return service_result(rt_blockexp_export_global(path, nspace, global));
}

const Value* read_description(const Args& a) {
  a.expect(4, __LINE__);
  const std::string path = a.path(2, __LINE__);
  std::string description;
  const std::string result = rt_blockexp_read_description(path, description);
  // The variable is set only when the read succeeded; on an error it keeps its old value and the
  // error text is the result.
  if (result.empty()) rt_func_view_set_variable(rt_linear_parse_ref(rt_var_string_of(a.at(3))), text_value(description));
  return service_result(result);
}

const Value* list_globals(const Args& a) {
  a.expect(4, __LINE__);
  const std::string path = a.path(2, __LINE__);
  std::vector<std::string> names;
  const std::string result = rt_blockexp_list_globals(path, names);
  if (!result.empty()) return service_result(result);
  // The reference serves as a template: each global name is put behind the caller's own
  // subscripts. For X(1) and the names A and B, the loop sets X(1,"A") and X(1,"B") to the empty
  // string.
  Value* reference = rt_linear_parse_ref(rt_var_string_of(a.at(3)));
  RefRecord& ref = *rt_var_ref(reference);
  if (ref.count > kListSubscriptLimit) rt_raise_kind(ek_subscript, kBlockExportModule, kLineListSubscripts, reference);
  // Kept apart because the loop changes ref.count; each pass must start from the caller's count so
  // that the names share one subscript slot instead of nesting.
  const int32_t count = ref.count;
  for (const std::string& name : names) {
    // Frees the name and the empty value after each pass. The reference was made before the mark
    // and stays.
    const StringStackMark mark;
    ref.count = count + 1;
    ref.subscripts[count] = text_value(name);
    rt_func_view_set_variable(reference, empty());
  }
  return service_result(result);
}

}  // namespace

Upcall<void(const Value* reference, const Value* value)> rt_func_view_set_variable{"view_set_variable",
                                                                                   set_variable_unbuilt};

const Value* rt_func_view_db_area(std::span<const Value* const> span, ExecContext&) {
  const Args a(span);
  // The dispatcher lets DB through without an item, so this must come before the item is read.
  if (a.count() <= 1) Args::fail(__LINE__);
  const int32_t item = a.integer(1);
  // The switch has no default; this range test is what guarantees that some case is taken.
  if (item < kFirstItem || item > kLastItem) Args::fail(__LINE__);
  const Value* result = nullptr;
  switch (item) {
    case 1:
      a.expect_at_least(4, __LINE__);
      db_struct_create_file(a.path(2, __LINE__), a.megabytes(3, kMbLimit, __LINE__));
      result = empty();
      break;
    case 2:
      result = grow_database(a);
      break;
    case 3: {
      a.expect_at_least(4, __LINE__);
      const std::string path = a.path(2, __LINE__);
      db_struct_extend_file(a.megabytes(3, kMbLimit, __LINE__), path);
      result = empty();
      break;
    }
    case 4:
      a.expect(3, __LINE__);
      result = rt_var_push_int(db_struct_file_size_mb(a.path(2, __LINE__)));
      break;
    case 5:
      result = read_block(a);
      break;
    case 6:
      result = write_block(a);
      break;
    // These four items check the database and the block number and then give the empty string; no
    // block is read or changed.
    case 7:
    case 8:
    case 9:
    case 10:
      a.expect(4, __LINE__);
      a.block(3, a.database(2, __LINE__), __LINE__);
      result = empty();
      break;
    case 11:
      // The count and the database are checked first, so their errors come from their own lines;
      // the item then raises FUNCTION for any valid call too.
      a.expect(5, __LINE__);
      a.database(2, __LINE__);
      Args::fail(__LINE__);
    case 12:
      result = allocate_block(a);
      break;
    case 13:
      result = free_block(a);
      break;
    case 14:
      a.expect(2, __LINE__);
      result = empty();
      break;
    case 15:
      result = database_names(a);
      break;
    case 16:
      a.expect(4, 5, __LINE__);
      // Names go to the backup service as given, without the length test of path(). An absent
      // fifth argument is passed as an empty text, and report_line shows the progress as the
      // service works.
      result = text_value(rt_backup_run(a.text(2), a.text(3), a.count() == 5 ? a.text(4) : "", report_line));
      break;
    case 17:
      a.expect(3, __LINE__);
      result = text_value(rt_backup_file_info(a.text(2)));
      break;
    case 18:
      a.expect(3, __LINE__);
      result = text_value(rt_backup_check_file(a.text(2)));
      break;
    case 19:
      a.expect(4, __LINE__);
      result = text_value(rt_restore_run(a.text(2), a.text(3), report_line));
      break;
    case 20:
      result = block_sound(a);
      break;
    case 21:
      result = database_sound(a);
      break;
    case 22:
      result = database_size(a);
      break;
    case 23:
      result = all_readonly(a);
      break;
    case 24:
      result = one_readonly(a);
      break;
    case 25:
      a.expect(4, __LINE__);
      result = service_result(rt_blockexp_create(a.path(2, __LINE__), rt_var_string_view(rt_var_string_of(a.at(3)))));
      break;
    case 26:
      result = export_global(a);
      break;
    case 27:
      result = read_description(a);
      break;
    case 28:
      a.expect(5, __LINE__);
      result = service_result(rt_blockexp_import(a.path(2, __LINE__), rt_var_string_of(a.at(3))));
      break;
    case 29:
      result = list_globals(a);
      break;
  }
  return result;
}

}  // namespace kovra
