// The prologue every global access shares: the checks, the mapping to a database and
// the key.
#include "engine/runtime/vars/kvr_global_internal.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/btree/db_gbl_map.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_name_context.h"

namespace kovra {

void kvr_global_check_subscripts(const RefRecord& ref) {
  rt_name_utils_check_null(ref, true);
  rt_name_utils_check_lengths(ref);
}

GlobalPlace kvr_global_place(RefRecord& ref, const GlobalLines& lines, bool change) {
  db_gbl_map_database(ref, true);
  GlobalPlace place;
  place.database = db_config_namespace_index(ref.nspace);
  if (place.database < 0) {
    rt_naked_reset(1);
    rt_raise_mcode(26, ek_namespace, kGlobalModule, lines.nspace, rt_var_at(&ref));
  }
  const DatabaseEntry* entry = db_config_entry(place.database);
  if (!entry->mount) rt_raise_kind(ek_database, kGlobalModule, lines.mount, rt_var_at(&ref));
  if (change && db_config_readonly(*entry)) rt_raise_kind(ek_dbreadonly, kGlobalModule, lines.readonly, rt_var_at(&ref));
  place.name = rt_var_string_view(ref.name);
  place.journal = rt_name_utils_context().journal_on != 0 && entry->journal != 0;
  return place;
}

void kvr_global_encode(const RefRecord& ref, GlobalKey& key) {
  key.length = rt_gbl_key_from_ref(ref, key.bytes);
  key.count = ref.count;
}

bool kvr_global_root(const GlobalPlace& place, uint64_t* root) {
  return db_gds_find_root(place.name, place.database, root, false);
}

}  // namespace kovra
