// What the files of the global access layer share: the prologue of every access (the
// storage's checks and mapping, engine/storage/btree/db_gbl_node.h, with the naked
// indicator kept as M wants it).
#pragma once

#include "engine/core/rt_var.h"
#include "engine/storage/btree/db_gbl_node.h"

namespace kovra {

// Maps the reference to its database (filling in its namespace) and checks it: NAMESPACE
// after resetting the naked indicator, DATABASE when it is not mounted, and for a
// `change` DBREADONLY when it is read-only.
GlobalPlace kvr_global_place(RefRecord& ref, const GlobalLines& lines, bool change);

// The naked indicator set from the reference as written (before the mapping) with its
// key; one without a namespace is kept as its name and key until the indicator is read.
void kvr_global_naked(const RefRecord& ref, const GlobalKey& key);

// A read of the tree (db_gbl_node_read) placed by kvr_global_place: `step` in a storage
// section, and first `unlocked` without one when given.
template <class Result, class Step>
Result kvr_global_read_tree(RefRecord& ref, const GlobalKey& key, const GlobalLines& lines, bool count, Result absent,
                            Step step) {
  return db_gbl_node_read(
      ref, key, [&lines](RefRecord& r) { return kvr_global_place(r, lines, false); }, count, absent, step);
}
template <class Result, class Step, class Unlocked>
Result kvr_global_read_tree(RefRecord& ref, const GlobalKey& key, const GlobalLines& lines, bool count, Result absent,
                            Step step, Unlocked unlocked) {
  return db_gbl_node_read(
      ref, key, [&lines](RefRecord& r) { return kvr_global_place(r, lines, false); }, count, absent, step, unlocked);
}

}  // namespace kovra
