// The prologue every global access shares: the storage's mapping and checks, the naked
// indicator reset before a NAMESPACE error.
#include "engine/runtime/vars/kvr_global_internal.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/btree/db_gbl_map.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_name_context.h"

namespace kovra {

GlobalPlace kvr_global_place(RefRecord& ref, const GlobalLines& lines, bool change) {
  const int32_t database = db_gbl_node_database(ref);
  if (database < 0) rt_naked_reset(1);
  return db_gbl_node_place_in(ref, database, lines, change);
}

}  // namespace kovra
