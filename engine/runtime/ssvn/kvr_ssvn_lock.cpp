// ^$LOCK: the lock table through LOCK's own entry points, the name built as LOCK builds
// it (a global's from the database it maps to).
#include <cstdio>

#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/process/rt_lock_util.h"
#include "engine/runtime/ssvn/kvr_ssvn_internal.h"

namespace kovra {

namespace {

enum LockLine : int {
  ll_data_count = 115,
  ll_data_form = 141,
  ll_order_count = 379,
  ll_order_form = 401,
  ll_query_count = 719,
  ll_query_form = 739,
  ll_get_defined_count = 1093,
  ll_get_defined_form = 1112,
  ll_get_count = 1221,
  ll_get_form = 1240,
  ll_not_locked = 1255,
  ll_kill_count = 1332,
  ll_kill_form = 1355,
  ll_not_owner = 1360,
};

// The subscript as a local or global reference.
RefRecord& locked_name(RefRecord& ref, int count_line, int form_line) {
  kvr_ssvn_one_subscript(ref, count_line);
  RefRecord& name = *rt_var_ref(rt_linear_parse_ref(kvr_ssvn_subscript_text(ref)));
  if (name.ref_kind != rk_local && name.ref_kind != rk_global) kvr_ssvn_raise_subscript(ref, form_line);
  return name;
}

const Value* owner_text(const LockView& view) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%d:%d", view.pid, view.count);
  return rt_var_push_bytes(std::size_t(n), text);
}

const Value* data(RefRecord& ref, const Value* target) {
  const LockView view = rt_lock_view(locked_name(ref, ll_data_count, ll_data_form));
  if (view.held) kvr_ssvn_set_target(target, owner_text(view));
  return rt_var_push_int((view.held ? 1 : 0) + (view.below ? 10 : 0));
}

// The neighbouring locked name's text; an empty subscript starts at an end.
const Value* neighbour(RefRecord& ref, int32_t direction, int count_line, int form_line) {
  kvr_ssvn_one_subscript(ref, count_line);
  const Value* text = kvr_ssvn_subscript_text(ref);
  RefRecord* from = rt_var_string_length(text) == 0 ? nullptr : &locked_name(ref, count_line, form_line);
  return rt_lock_neighbour(from, direction < 0);
}

const Value* order(RefRecord& ref, int32_t direction) {
  return neighbour(ref, direction, ll_order_count, ll_order_form);
}

const Value* query(RefRecord& ref, int32_t direction) {
  const Value* text = neighbour(ref, direction, ll_query_count, ll_query_form);
  if (rt_var_string_length(text) == 0) return text;
  return kvr_ssvn_query_text("LOCK", rt_var_string_view(text));
}

const Value* get(RefRecord& ref, bool fetch) {
  const LockView view = fetch ? rt_lock_view(locked_name(ref, ll_get_count, ll_get_form))
                              : rt_lock_view(locked_name(ref, ll_get_defined_count, ll_get_defined_form));
  if (view.held) return owner_text(view);
  if (fetch) kvr_ssvn_raise_subscript(ref, ll_not_locked);
  return nullptr;
}

// Only the caller's own lock goes; another process's is refused, unchanged.
void kill(RefRecord& ref) {
  RefRecord& name = locked_name(ref, ll_kill_count, ll_kill_form);
  if (rt_lock_release_name(name, rt_lock_requester()) == lr_not_owner)
    rt_raise_mcode(29, ek_command, kSsvnModule, ll_not_owner, rt_var_at(&ref));
}

}  // namespace

const SsvnHandlers kSsvnLock{data, order, query, get, kill};

}  // namespace kovra
