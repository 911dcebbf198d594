// SET and $INCREMENT of a global node, and the KILL forms. A change creates its global
// when it is missing and journals itself before mutex_cache goes.
#include "engine/runtime/vars/kvr_global.h"
#include "engine/runtime/vars/kvr_global_internal.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_path.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

// The root of a global a change goes into, and whether the change created it.
struct ChangeRoot {
  uint64_t block = 0;
  bool created = false;
};

ChangeRoot change_root(const GlobalPlace& place, const GlobalLines& lines, RefRecord& ref) {
  ChangeRoot root;
  if (kvr_global_root(place, &root.block)) return root;
  if (!db_gds_find_root(place.name, place.database, &root.block, true))
    rt_raise_kind(ek_database, kGlobalModule, lines.create, rt_var_at(&ref));
  root.created = true;
  return root;
}

// A global created for a change that then failed goes again, so that it looks as it
// did before: its root is still the empty data block the directory made. Should that
// fail too, the change's own error is the one reported.
void drop_created(const GlobalPlace& place, const ChangeRoot& root) noexcept {
  if (!root.created) return;
  try {
    TreeFrees frees;
    tree_frees_add(frees, place.database, root.block);
    db_gds_remove_global(place.name, place.database);
    tree_frees_apply(frees);
  } catch (...) {
    log_write_line("Global %.*s left empty after a failed change.", int(place.name.size()), place.name.data());
  }
}

GlobalPlace checked_place(RefRecord& ref, const GlobalLines& lines) {
  kvr_global_check_subscripts(ref);
  rt_naked_set(ref, 1);
  return kvr_global_place(ref, lines, true);
}

// A change under mutex_cache: the reference checked and placed, its global there (made
// when missing) and its key encoded. `apply` runs the tree step, dropping a global made
// for it when it fails.
struct Change {
  Change(RefRecord& ref, const GlobalLines& lines)
      : place(checked_place(ref, lines)), section(kGblTreePages), root(change_root(place, lines, ref)) {
    kvr_global_encode(ref, key);
  }
  template <class Step>
  auto apply(Step step) {
    try {
      return step();
    } catch (...) {
      drop_created(place, root);
      throw;
    }
  }

  const GlobalPlace place;
  const CacheSection section;
  const ChangeRoot root;
  GlobalKey key;
};

}  // namespace

void kvr_global_set(RefRecord& ref, const Value* value) {
  Change change(ref, kSetLines);
  const GlobalKey& key = change.key;
  stat_add(stat_globals_written);
  const Value* old = change.apply([&] {
    return db_gbl_tree_set(change.place.name, key.bytes, change.place.database, change.root.block, key.count, value,
                           key.tag(), change.place.journal);
  });
  if (!change.place.journal) return;
  if (old)
    db_journal_write_set_replace(ref, key.bytes, key.count, old, value);
  else
    db_journal_write_set_new(ref, key.bytes, key.count, value);
}

const Value* kvr_global_increment(RefRecord& ref, const Value* increment) {
  Change change(ref, kIncrementLines);
  const GlobalKey& key = change.key;
  const Value* result = change.apply([&] {
    return db_gbl_tree_increment(change.place.database, change.root.block, change.place.name, key.bytes, key.count,
                                 increment);
  });
  // Whatever the database's flag or the process's switch: a rollback must be able to
  // tell the value a counter reached.
  db_journal_write_increment(ref, key.bytes, key.count, result);
  return result;
}

void kvr_global_set_bit(RefRecord& ref, const Value*, const Value*) {
  rt_raise_kind(ek_unimplemented, kGlobalModule, 0, rt_var_at(&ref));
}

void kvr_global_kill(RefRecord& ref) { db_gbl_tree_kill(ref); }

void kvr_global_kvalue(RefRecord& ref) { db_gbl_tree_kill_value(ref); }

void kvr_global_ksubscripts(RefRecord& ref) { db_gbl_tree_kill_subscripts(ref); }

}  // namespace kovra
