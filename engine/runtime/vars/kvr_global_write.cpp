// SET, $INCREMENT and SET $BIT of a global node, and the KILL forms: the reference
// checked, the naked indicator set from it and the reference placed, then the storage's
// change (engine/storage/btree/db_gbl_node.h, db_gbl_tree.h), with the new bit string of
// SET $BIT made by the bit-string functions inside it.
#include "engine/functions/rt_func_bit.h"
#include "engine/runtime/vars/kvr_global.h"
#include "engine/runtime/vars/kvr_global_internal.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/storage/btree/db_gbl_tree.h"

namespace kovra {

namespace {

// After the checks: the indicator keeps the reference as written; the mapping fills in
// its namespace.
GlobalPlace placed(RefRecord& ref, const GlobalLines& lines) {
  rt_naked_set(ref, 1);
  return kvr_global_place(ref, lines, true);
}

GlobalPlace checked_place(RefRecord& ref, const GlobalLines& lines) {
  db_gbl_node_check_subscripts(ref);
  return placed(ref, lines);
}

}  // namespace

void kvr_global_set(RefRecord& ref, const Value* value) {
  // The key is encoded once, by the checks.
  GlobalKey key;
  db_gbl_node_check_subscripts(ref, &key);
  kvr_global_naked(ref, key);
  db_gbl_node_set(ref, kvr_global_place(ref, kSetLines, true), key, value);
}

// The changes of one node encode its key once, in the checks, and leave the indicator
// as the global's name and that key.
const Value* kvr_global_increment(RefRecord& ref, const Value* increment) {
  GlobalKey key;
  db_gbl_node_check_subscripts(ref, &key);
  kvr_global_naked(ref, key);
  return db_gbl_node_increment(ref, kvr_global_place(ref, kIncrementLines, true), key, increment);
}

void kvr_global_set_bit(RefRecord& ref, const Value* position, const Value* bit) {
  GlobalKey key;
  db_gbl_node_check_subscripts(ref, &key);
  kvr_global_naked(ref, key);
  db_gbl_node_set_bit(ref, kvr_global_place(ref, kSetBitLines, true), key, rt_var_int32(position), bit,
                      rt_func_bit_set);
}

void kvr_global_kill(RefRecord& ref) { db_gbl_tree_kill(ref, checked_place(ref, kKillLines)); }

void kvr_global_kvalue(RefRecord& ref) { db_gbl_tree_kill_value(ref, checked_place(ref, kKillLines)); }

void kvr_global_ksubscripts(RefRecord& ref) { db_gbl_tree_kill_subscripts(ref, checked_place(ref, kKillLines)); }

}  // namespace kovra
