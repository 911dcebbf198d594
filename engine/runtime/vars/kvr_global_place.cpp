// The prologue every global access shares: the storage's mapping and checks, the naked
// indicator reset before a NAMESPACE error, and the indicator set from the reference.
#include "engine/runtime/vars/kvr_global_internal.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/btree/db_gbl_map.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_name_context.h"

namespace kovra {

GlobalPlace kvr_global_place(RefRecord& ref, const GlobalLines& lines, bool change) {
  GlobalMemory* memory = nullptr;
  const int32_t database = db_gbl_node_database(ref, &memory);
  if (database < 0) rt_naked_reset(1);
  return db_gbl_node_place_in(ref, database, lines, change, memory);
}

void kvr_global_naked(const RefRecord& ref, const GlobalKey& key) {
  if (ref.nspace == nullptr)
    rt_naked_set_key(ref.name, key.bytes, key.length, key.count);
  else
    rt_naked_set(ref, 1);
}

}  // namespace kovra
