// ^$GLOBAL and ^$ROUTINE: views of the global directory and of the routine global
// ^ROUTINE through the global access layer, which maps, checks and journals as for M
// code's own references. The naked indicator is kept as it was.
#include <string>

#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/functions/kvr_f_case.h"
#include "engine/runtime/ssvn/kvr_ssvn_internal.h"
#include "engine/runtime/vars/kvr_global.h"
#include "engine/runtime/vars/kvr_global_ref.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_mutex.h"

namespace kovra {

namespace {

struct GlobalSsvnLines {
  int count;
  int not_global;
  int subscripts;
  int nspace;
};

constexpr int kGlobalDataTarget = 235;
constexpr GlobalSsvnLines kGlobalData{242, 261, 266, 277};
constexpr GlobalSsvnLines kGlobalOrder{501, 526, 531, 547};
constexpr GlobalSsvnLines kGlobalQuery{817, 838, 843, 855};
constexpr GlobalSsvnLines kGlobalKill{1413, 1432, 1437, 0};

// A global named by the subscript: its environment (null: none given) and name.
struct SsvnGlobalName {
  const Value* nspace;
  const Value* name;
};

// The subscript as a global name: "^A", "A", ^|"NS"|A; no subscripts. The empty text
// (only where `empty` allows it) names no global: the start of a walk.
SsvnGlobalName global_name(RefRecord& ref, const GlobalSsvnLines& lines, bool empty) {
  kvr_ssvn_one_subscript(ref, lines.count);
  const Value* text = kvr_ssvn_subscript_text(ref);
  if (empty && rt_var_string_length(text) == 0) return {nullptr, text};
  const RefRecord& name = *rt_var_ref(rt_linear_parse_ref(text));
  if (name.ref_kind != rk_local && name.ref_kind != rk_global) kvr_ssvn_raise_subscript(ref, lines.not_global);
  if (name.count != 0) kvr_ssvn_raise_subscript(ref, lines.subscripts);
  return {rt_ref_has_namespace(name) ? name.nspace : nullptr, name.name};
}

// The database of the name's namespace; M26 for an unknown namespace.
int32_t namespace_database(const RefRecord& ref, const SsvnGlobalName& global, int line) {
  const int index = db_config_namespace_index(global.nspace);
  if (index < 0) rt_raise_mcode(26, ek_namespace, kSsvnModule, line, rt_var_at(&ref));
  return index;
}

const Value* global_data(RefRecord& ref, const Value* target) {
  if (target != nullptr) kvr_ssvn_raise_function(ref, kGlobalDataTarget);
  const SsvnGlobalName global = global_name(ref, kGlobalData, false);
  namespace_database(ref, global, kGlobalData.nspace);
  const NakedSave keep;
  const Value* data = kvr_global_data(kvr_global_ref(global.nspace, rt_var_string_view(global.name), {}));
  return rt_var_push_int(rt_var_integer(data) != 0 ? 1 : 0);
}

// The next or previous global name the namespace shows, as a reference text naming the
// environment (upper-cased) when the subscript named one; the empty string at the end.
const Value* next_global(RefRecord& ref, int32_t direction, const GlobalSsvnLines& lines) {
  const SsvnGlobalName global = global_name(ref, lines, true);
  const int32_t database = namespace_database(ref, global, lines.nspace);
  const Value* found;
  {
    const MutexGuard hold(mutex_cache);
    const std::string_view from = rt_var_string_view(global.name);
    found = direction < 0 ? db_gds_prev_global(database, from) : db_gds_next_global(database, from);
  }
  if (rt_var_string_length(found) == 0) return found;
  std::string text = "^";
  if (global.nspace != nullptr) {
    RefTextOut env;
    env.put_quoted(rt_var_string_view(kvr_f_zucase(global.nspace)));
    text.append("|").append(env.bytes, env.length).append("|");
  }
  text.append(rt_var_string_view(found));
  return rt_var_push_bytes(text.size(), text.data());
}

const Value* global_order(RefRecord& ref, int32_t direction) { return next_global(ref, direction, kGlobalOrder); }

const Value* global_query(RefRecord& ref, int32_t direction) {
  const Value* text = next_global(ref, direction, kGlobalQuery);
  if (rt_var_string_length(text) == 0) return text;
  return kvr_ssvn_query_text("GLOBAL", rt_var_string_view(text));
}

void global_kill(RefRecord& ref) {
  const SsvnGlobalName global = global_name(ref, kGlobalKill, false);
  const NakedSave keep;
  kvr_global_kill(kvr_global_ref(global.nspace, rt_var_string_view(global.name), {}));
}

// ---- ^$ROUTINE ----------------------------------------------------------------------

struct RoutineLines {
  int count;
  int not_name;
};

constexpr RoutineLines kRoutineData{193, 215};
constexpr RoutineLines kRoutineOrder{466, 485};
constexpr RoutineLines kRoutineQuery{924, 943};
constexpr RoutineLines kRoutineKill{1378, 1397};

// ^ROUTINE(name) of the current namespace; the name a string that is an M name, or
// empty where `empty` allows it.
RefRecord& routine_node(RefRecord& ref, const RoutineLines& lines, bool empty) {
  kvr_ssvn_one_subscript(ref, lines.count);
  const Value* name = ref.subscripts[0];
  if (!rt_var_is_string(name)) kvr_ssvn_raise_subscript(ref, lines.not_name);
  const std::string_view text = rt_var_string_view(name);
  if (text.empty() ? !empty : !rt_linear_is_m_name(text)) kvr_ssvn_raise_subscript(ref, lines.not_name);
  return kvr_global_ref(nullptr, "ROUTINE", {name});
}

const Value* routine_data(RefRecord& ref, const Value* target) {
  RefRecord& node = routine_node(ref, kRoutineData, true);
  const NakedSave keep;
  const Value* data = kvr_global_data(node);
  if (rt_var_integer(data) % 2 != 0) kvr_ssvn_set_target(target, kvr_global_get(node));
  return rt_var_push_int(rt_var_integer(data) != 0 ? 1 : 0);
}

const Value* routine_order(RefRecord& ref, int32_t direction) {
  RefRecord& node = routine_node(ref, kRoutineOrder, true);
  const NakedSave keep;
  return kvr_global_order(node, rt_var_push_int(direction < 0 ? -1 : 1));
}

const Value* routine_query(RefRecord& ref, int32_t direction) {
  RefRecord& node = routine_node(ref, kRoutineQuery, true);
  const NakedSave keep;
  const Value* name = rt_var_string_of(kvr_global_order(node, rt_var_push_int(direction < 0 ? -1 : 1)));
  if (rt_var_string_length(name) == 0) return name;
  return kvr_ssvn_query_text("ROUTINE", rt_var_string_view(name));
}

// No routine has an empty name: "" only starts a walk.
void routine_kill(RefRecord& ref) {
  RefRecord& node = routine_node(ref, kRoutineKill, false);
  const NakedSave keep;
  kvr_global_kill(node);
}

}  // namespace

const SsvnHandlers kSsvnGlobal{global_data, global_order, global_query, nullptr, global_kill};
const SsvnHandlers kSsvnRoutine{routine_data, routine_order, routine_query, nullptr, routine_kill};

}  // namespace kovra
