// The three KILL forms on a global reference placed in its database (db_gbl_node_place).
// Each pass deletes one node in a mutex_cache section of its own and journals it before
// the section ends, so other processes' global accesses interleave with a long KILL, the
// journal keeps the order of the changes, and a Ctrl-C leaves the nodes deleted so far
// deleted and journaled.
#include <cstring>
#include <string_view>

#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_node.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

namespace {

// A long KILL obeys requests and Ctrl-C once every so many passes.
constexpr int64_t kCheckEvery = 256;

enum KillForm { kill_node, kill_value_only, kill_descendants };

// The node a KILL starts from, worked out once.
struct KillTarget {
  RefRecord* ref = nullptr;
  int32_t database = -1;
  std::string_view name;
  bool journal = false;
  GlobalKey key;
};

KillTarget target(RefRecord& ref, const GlobalPlace& place) {
  KillTarget t;
  t.ref = &ref;
  t.database = place.database;
  t.name = place.name;
  t.journal = place.journal;
  db_gbl_node_encode(ref, t.key);
  return t;
}

// Deletes one node and journals it, under the caller's mutex_cache. True when the
// global lost its last node.
bool delete_node(const KillTarget& t, uint64_t root, const GlobalKey& k) {
  const StringStackMark mark;
  stat_add(stat_globals_killed);
  bool removed = false;
  const Value* old = db_gbl_tree_delete(t.database, k.tag(), t.journal, root, k.bytes, k.count,
                                        t.name, &removed);
  if (t.journal) db_gbl_tree_journal_kill(*t.ref, k.bytes, k.count, old);
  return removed;
}

// The node after `k` into `next` when it lies below the KILL's node.
bool next_descendant(const KillTarget& t, uint64_t root, const GlobalKey& k, GlobalKey& next) {
  if (!db_gbl_tree_query_next(t.database, k.bytes, root, k.count, next.bytes, &next.count)) return false;
  const GlobalKey& top = t.key;
  if (next.count <= top.count) return false;
  if (rt_gbl_key_length(top.count, next.bytes) != top.length) return false;
  if (std::memcmp(next.bytes, top.bytes, top.length) != 0) return false;
  next.length = rt_gbl_key_length(next.count, next.bytes);
  return true;
}

// One node per pass: the KILL's node itself first (unless only its descendants go),
// then each following descendant.
void run(const KillTarget& t, KillForm form) {
  GlobalKey current = t.key;
  for (int64_t pass = 1;; ++pass) {
    if (pass % kCheckEvery == 0) db_wait_checks();
    const CacheSection section(kGblTreePages);
    uint64_t root = 0;
    if (!db_gds_find_root(t.name, t.database, &root, false)) {
      // Nothing to delete; the KILL of the node is still counted and journaled, as it
      // is for an existing global.
      if (pass == 1 && form != kill_descendants) {
        stat_add(stat_globals_killed);
        if (t.journal) db_gbl_tree_journal_kill(*t.ref, t.key.bytes, t.key.count, nullptr);
      }
      return;
    }
    if (pass > 1 || form == kill_descendants) {
      GlobalKey next;
      if (!next_descendant(t, root, current, next)) return;
      current = next;
    }
    if (delete_node(t, root, current)) return;
    if (form == kill_value_only) return;
  }
}

// A routine's compiled object changed: KILL or KSUBSCRIPTS of ^rOBJ drops every routine
// of the namespace, any form with a subscript the routine it names.
void drop_routines(const RefRecord& ref, KillForm form) {
  if (rt_var_string_view(ref.name) != "rOBJ") return;
  if (ref.count > 0)
    db_drop_routine(ref.nspace, ref.subscripts[0]);
  else if (form != kill_value_only)
    db_drop_routine(ref.nspace, nullptr);
}

void kill(RefRecord& ref, const GlobalPlace& place, KillForm form) {
  const KillTarget t = target(ref, place);
  // Also after an error: the nodes deleted before it stay deleted.
  try {
    run(t, form);
  } catch (...) {
    drop_routines(ref, form);
    throw;
  }
  drop_routines(ref, form);
}

void no_routines_run(const Value*, const Value*) {}

}  // namespace

Upcall<void(const Value*, const Value*)> db_drop_routine{"drop_routine", no_routines_run};

void (*db_gbl_tree_journal_kill)(const RefRecord&, const unsigned char*, int, const Value*) = db_journal_kill_hook;

void db_gbl_tree_kill(RefRecord& ref, const GlobalPlace& place) { kill(ref, place, kill_node); }

void db_gbl_tree_kill_value(RefRecord& ref, const GlobalPlace& place) { kill(ref, place, kill_value_only); }

void db_gbl_tree_kill_subscripts(RefRecord& ref, const GlobalPlace& place) { kill(ref, place, kill_descendants); }

}  // namespace kovra
