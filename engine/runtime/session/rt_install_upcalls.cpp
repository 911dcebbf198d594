#include "engine/runtime/session/rt_install_upcalls.h"

#include "engine/compiler/rt_compile_routine.h"
#include "engine/runtime/interp/kvr_routine_cache_store.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/runtime/vars/kvr_global.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

void rt_install_upcalls() {
  db_safe_point_upcall.install(rt_proc_safe_point);
  db_drop_routine.install(kvr_routine_cache_drop);
  rt_compile_global_access.install(kvr_global_access);
}

}  // namespace kovra
