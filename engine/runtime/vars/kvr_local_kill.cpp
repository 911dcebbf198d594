// KILL, KVALUE and KSUBSCRIPTS of local variables: of a reference, of every visible
// name, and of every visible name but the listed ones.
#include "engine/runtime/vars/kvr_local_internal.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

// Bits tested one by one in kill_parts: 3 is 1 | 2, so kill_both runs both removals.
enum KillParts { kill_value = 1, kill_descendants = 2, kill_both = 3 };

void kill_parts(RefRecord& ref, LocalKey& key, int parts) {
  RefRecord renamed;
  // With create false, no name enters a new_tree. The tree is the owner level's, so killing a name
  // bound by reference removes the nodes of the variable it links to.
  const LocalPlace place = kvr_local_place_key(ref, -1, false, renamed, key);
  if (parts & kill_value) {
    if (KeyTreeNode* node = rt_linear_find(dynmem_local_area(), *place.root, key.image())) {
      kvr_local_remove_node(*place.root, node);
      // KILL counts itself once instead of its node.
      if (parts == kill_value) stat_add(stat_locals_killed);
    }
  }
  // The key image lies in the caller's LocalKey, not in the tree, so it still serves after the
  // node itself is freed.
  if (parts & kill_descendants) stat_add(stat_locals_killed, kvr_local_remove_descendants(*place.root, key.image()));
}

void kill_reference(RefRecord& ref, int parts) {
  LocalKey key;
  kvr_local_check(ref, key);
  const StringStackMark mark;
  // A KILL of a node with three descendants counts 1 + 3 = 4; if nothing is there it still counts
  // 1.
  if (parts == kill_both) stat_add(stat_locals_killed);
  kill_parts(ref, key, parts);
}

void kill_names(const ExclusionList* except, int parts) {
  if (parts == kill_both) stat_add(stat_locals_killed);
  kvr_local_each_name(except, [parts](RefRecord& ref) {
    // Each name needs a fresh key: a length left from the previous name would make
    // kvr_local_place_key reuse that name's image.
    LocalKey key;
    kill_parts(ref, key, parts);
  });
}

}  // namespace

void kvr_local_kill(RefRecord& ref) { kill_reference(ref, kill_both); }
void kvr_local_kvalue(RefRecord& ref) { kill_reference(ref, kill_value); }
void kvr_local_ksubscripts(RefRecord& ref) { kill_reference(ref, kill_descendants); }

void kvr_local_kill_all() { kill_names(nullptr, kill_both); }
void kvr_local_kvalue_all() { kill_names(nullptr, kill_value); }
void kvr_local_ksubscripts_all() { kill_names(nullptr, kill_descendants); }

void kvr_local_kill_except(const ExclusionList& list) { kill_names(&list, kill_both); }
void kvr_local_kvalue_except(const ExclusionList& list) { kill_names(&list, kill_value); }
void kvr_local_ksubscripts_except(const ExclusionList& list) { kill_names(&list, kill_descendants); }

}  // namespace kovra
