// GET, $GET and $DATA of a global node. These take mutex_cache before the mapping, so
// the whole lookup sees one state of the directory.
#include "engine/runtime/vars/kvr_global.h"
#include "engine/runtime/vars/kvr_global_internal.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

// The node's value, or null; a global that does not exist leaves the B-tree untouched.
const Value* get(RefRecord& ref, const GlobalLines& lines) {
  GlobalKey key;
  db_gbl_node_check_subscripts(ref, &key);
  kvr_global_naked(ref, key);
  return db_gbl_node_get(ref, key, [&lines](RefRecord& r) { return kvr_global_place(r, lines, false); });
}

}  // namespace

const Value* kvr_global_get(RefRecord& ref) { return get(ref, kGetLines); }

const Value* kvr_global_get_defined(RefRecord& ref, bool null_when_absent) {
  const Value* value = get(ref, kGetDefinedLines);
  return value || null_when_absent ? value : rt_var_push_bytes(0, nullptr);
}

const Value* kvr_global_data(RefRecord& ref) {
  GlobalKey key;
  db_gbl_node_check_subscripts(ref, &key);
  kvr_global_naked(ref, key);
  const Value* data = kvr_global_read_tree(ref, key, kDataLines, false, static_cast<const Value*>(nullptr),
                                           [](int32_t database, const GlobalKey& key, uint64_t root) {
                                             return db_gbl_tree_data(database, root, key.bytes, key.count, nullptr);
                                           });
  return data ? data : rt_var_push_int(0);
}

}  // namespace kovra
