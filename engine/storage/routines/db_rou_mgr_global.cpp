// The routine global ^rOBJ of one database, through the global access layer: the
// reference names the database's namespace, so the %SYS rule of routine names leaves it.
#include "engine/runtime/vars/kvr_global.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/core/rt_var.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/routines/db_rou_mgr_internal.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

// ^|"DATABASE"|rOBJ(name) on the StringStack.
RefRecord& object_ref(int32_t database, std::string_view name) {
  const DatabaseEntry* entry = db_config_entry(database);
  if (!entry) rt_raise_mcode(26, ek_namespace, "db_rou_mgr", __LINE__);
  RefRecord& ref = *rt_var_ref(rt_var_push_ref());
  ref.ref_kind = rk_global;
  ref.nspace = rt_var_push_cstr(entry->name);
  ref.name = rt_var_push_cstr("rOBJ");
  ref.count = 1;
  ref.subscripts[0] = rt_var_push_bytes(name.size(), name.data());
  return ref;
}

}  // namespace

bool db_rou_global_read(int32_t database, std::string_view name, std::vector<uint8_t>& object) {
  const StringStackMark mark;
  const NakedSave naked;
  const Value* value = kvr_global_get(object_ref(database, name));
  stat_add(stat_routines_read);
  if (!value) return false;
  const std::string_view bytes = rt_var_string_view(rt_var_string_of(value));
  object.assign(bytes.begin(), bytes.end());
  return true;
}

void db_rou_global_write(int32_t database, std::string_view name, std::span<const uint8_t> object) {
  const StringStackMark mark;
  const NakedSave naked;
  RefRecord& ref = object_ref(database, name);
  kvr_global_set(ref, rt_var_push_bytes(object.size(), reinterpret_cast<const char*>(object.data())));
}

}  // namespace kovra
