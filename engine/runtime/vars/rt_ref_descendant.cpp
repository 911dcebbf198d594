/*
 * Tests kind and subscript count first, then namespace, name and leading subscripts, so a global
 * is mapped to its database only when the pair could still match.
 */
#include "engine/runtime/vars/rt_ref_descendant.h"

#include "engine/core/rt_compare.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/btree/db_gbl_map.h"
#include "engine/storage/shared/db_name_context.h"

namespace kovra {

int rt_linear_ref_is_descendant(RefRecord& a, RefRecord& b) {
  // Equal counts fail as well: A(1) is not below A(1). The smaller count also keeps the loop
  // inside b's subscripts.
  if (a.ref_kind != b.ref_kind || a.count >= b.count) return 0;
  if (a.ref_kind == rk_global) {
    if (!rt_ref_has_namespace(a) || !rt_ref_has_namespace(b)) {
      db_gbl_map_database(a, false);
      db_gbl_map_database(b, false);
    }
    // Namespaces name databases, which are looked up whatever their case.
    if (rt_compare_nocase(rt_name_utils_ref_namespace(a), rt_name_utils_ref_namespace(b)) != 0) return 0;
  }
  if (rt_compare_names(a.name, b.name) != 0) return 0;
  for (int i = 0; i < a.count; ++i)
    if (rt_compare_scoped(a.subscripts[i], b.subscripts[i]) != 0) return 0;
  return 1;
}

}  // namespace kovra
