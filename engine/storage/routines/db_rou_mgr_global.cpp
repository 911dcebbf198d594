// The routine global ^rOBJ of one database, read and written as the interpreter's GET
// and SET place a global node (without the naked indicator, which is the
// interpreter's): the reference names the database's namespace, so the %SYS rule of
// routine names leaves it.
#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"
#include "engine/storage/btree/db_gbl_node.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/routines/db_rou_mgr_internal.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

// ^|"DATABASE"|rOBJ(name) on the StringStack.
RefRecord& object_ref(int32_t database, std::string_view name) {
  const DatabaseEntry* entry = db_config_entry(database);
  if (!entry) rt_raise_mcode(26, ek_namespace, "db_rou_mgr", 18);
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
  RefRecord& ref = object_ref(database, name);
  GlobalKey key;
  db_gbl_node_check_subscripts(ref, &key);
  const Value* value =
      db_gbl_node_get(ref, key, [](RefRecord& r) { return db_gbl_node_place(r, kGetLines, false); });
  stat_add(stat_routines_read);
  if (!value) return false;
  const std::string_view bytes = rt_var_string_view(rt_var_string_of(value));
  object.assign(bytes.begin(), bytes.end());
  return true;
}

void db_rou_global_write(int32_t database, std::string_view name, std::span<const uint8_t> object) {
  const StringStackMark mark;
  RefRecord& ref = object_ref(database, name);
  db_gbl_node_check_subscripts(ref);
  db_gbl_node_set(ref, db_gbl_node_place(ref, kSetLines, true),
                  rt_var_push_bytes(object.size(), reinterpret_cast<const char*>(object.data())));
}

}  // namespace kovra
