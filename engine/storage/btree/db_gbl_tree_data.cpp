// $INCREMENT and $DATA of a global node.
#include <cstring>

#include "engine/core/rt_binary_oper.h"
#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_path.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

const Value* db_gbl_tree_increment(int32_t database, uint64_t root, std::string_view name, const uint8_t* key,
                                   int32_t count, const Value* increment) {
  const uint16_t tag = rt_name_hash(key, rt_gbl_key_length_checked(count, key));
  const StackMark mark = rt_var_stack_mark();
  unsigned char sum[16];
  size_t size = 0;
  // Counted in the process and added a batch at a time, as a SET counts: the shared
  // counters' cache line is every writer's.
  stat_add_batched(stat_globals_read);
  stat_add_batched(stat_globals_written);
  // The StringStack goes back to the mark on an error too (a catch, not a guard: it
  // costs nothing when no error passes).
  try {
    const Value* by = increment;
    const TreeValueMaker add{[](const Value* old, void* context) {
                               const Value* step = *static_cast<const Value**>(context);
                               return rt_binary_oper_add(old ? old : rt_var_push_int(0),
                                                         step ? step : rt_var_push_int(1));
                             },
                             &by};
    const Value* result = db_gbl_tree_update(name, key, database, root, count, add, tag);
    size = tree_stored_value_size(rt_var_raw(result));
    std::memcpy(sum, rt_var_raw(result), size);
  } catch (...) {
    rt_var_stack_restore(mark);
    throw;
  }
  // Only the sum stays on the StringStack.
  rt_var_stack_restore(mark);
  unsigned char* out = rt_var_reserve(size);
  std::memcpy(out, sum, size);
  return rt_var_at(out);
}

const Value* db_gbl_tree_data(int32_t database, uint64_t root, const uint8_t* key, int32_t count,
                              const Value** value) {
  const size_t length = rt_gbl_key_length_checked(count, key);
  stat_add(stat_globals_read);
  int32_t result = 0;
  {
    TreePath path;
    tree_descend(database, root, key, count, path);
    const uint8_t* stored = tree_search_data(path.leaf().ref.page, key, count, rt_name_hash(key, length));
    if (stored) result = 1;
    if (value) *value = stored ? db_gbl_tree_read_value(database, stored) : nullptr;
    tree_path_release(path);
  }
  uint8_t next[kMaxKeyBytes];
  int32_t next_count = 0;
  if (db_gbl_tree_query_next(database, key, root, count, next, &next_count) && next_count > count &&
      std::memcmp(next, key, length) == 0)
    result += 10;
  return rt_var_push_int(result);
}

}  // namespace kovra
