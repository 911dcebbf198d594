#include "engine/runtime/vars/rt_merge.h"

#include <string>

#include "engine/runtime/vars/kvr_local.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/core/rt_compare.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/vars/rt_ref_descendant.h"
#include "engine/storage/btree/db_gbl_map.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_merge";
constexpr int kChecksEvery = 256;

RefRecord& operand(const Value* v, int line) {
  if (v && rt_var_kind(v) == vk_ref) {
    RefRecord& ref = *rt_var_ref(const_cast<Value*>(v));
    if (ref.ref_kind == rk_local || ref.ref_kind == rk_global) return ref;
  }
  rt_raise_kind(ek_command, kModule, line, v);
}

// The namespace of the database a SET or $GET of the global reaches, stored into it.
void map_global(RefRecord& ref) {
  if (ref.nspace) ref.nspace = rt_var_string_of(ref.nspace);  // an environment may be a number
  db_gbl_map_database(ref, true);
}

// Two globals name one global when their databases' namespaces match, whatever the case.
bool same_global(const RefRecord& a, const RefRecord& b) {
  RefRecord x = a;
  RefRecord y = b;
  map_global(x);
  map_global(y);
  return rt_compare_nocase(x.nspace, y.nspace) == 0 && rt_compare_names(x.name, y.name) == 0;
}

// Two locals name one variable when their links lead to the same level's same name.
bool same_local(const RefRecord& a, const RefRecord& b) {
  const LocalOwner x = kvr_local_resolve(a);
  const LocalOwner y = kvr_local_resolve(b);
  return x.level == y.level && rt_compare_names(x.name, y.name) == 0;
}

// The target below which a node `extra` subscripts deeper than the source goes.
const Value* target_of(const RefRecord& target, const RefRecord& node, int skipped) {
  const int extra = node.count - skipped;
  if (target.count + extra > kMaxSubscripts) rt_raise_kind(ek_subscript, kModule, 140, rt_var_at(&node));
  Value* copy = rt_var_push_copy(rt_var_at(&target));
  RefRecord& ref = *rt_var_ref(copy);
  for (int i = 0; i < extra; ++i) ref.subscripts[target.count + i] = node.subscripts[skipped + i];
  ref.count = target.count + extra;
  return copy;
}

}  // namespace

int rt_merge_check_overlap(const RefRecord& target, const RefRecord& source) {
  if (target.ref_kind != source.ref_kind) return 1;
  const StringStackMark mark;
  const bool same = target.ref_kind == rk_global ? same_global(target, source) : same_local(target, source);
  if (!same) return 1;
  const int shorter = target.count < source.count ? target.count : source.count;
  for (int i = 0; i < shorter; ++i)
    if (rt_compare_scoped(target.subscripts[i], source.subscripts[i]) != 0) return 1;
  return 0;
}

void rt_merge_command(const Value* target_value, const Value* source_value) {
  RefRecord& target = operand(target_value, 60);
  RefRecord& source = operand(source_value, 68);
  if (target.ref_kind == rk_global)
    rt_naked_set(target, 1);
  else if (source.ref_kind == rk_global)
    rt_naked_set(source, 1);
  // The node-by-node accesses below leave the indicator as it is now.
  const NakedSave quiet;
  for (RefRecord* ref : {&target, &source})
    if (ref->ref_kind == rk_global) map_global(*ref);
  if (rt_merge_check_overlap(target, source) == 0) rt_raise_mcode(19, ek_command, kModule, 107);

  {
    const StringStackMark mark;
    const Value* value = kvr_runtime_util_get_defined(rt_var_at(&source), true);
    if (value) kvr_runtime_util_set(rt_var_at(&target), value);
  }
  // The walk goes on from the text of the last node copied; the StringStack is cut back
  // after every node.
  std::string position;
  for (int copied = 1;; ++copied) {
    if (copied % kChecksEvery == 0) db_wait_checks();
    const StringStackMark mark;
    const Value* from = position.empty() ? rt_var_push_copy(rt_var_at(&source))
                                         : rt_linear_parse_ref(rt_var_push_bytes(position.size(), position.data()));
    const Value* next = kvr_runtime_util_query(from, nullptr);
    if (rt_var_string_length(next) == 0) return;
    Value* node_value = rt_linear_parse_ref(next);
    RefRecord& node = *rt_var_ref(node_value);
    if (!rt_linear_ref_is_descendant(source, node)) return;
    position.assign(rt_var_string_view(next));
    const Value* value = kvr_runtime_util_get_defined(node_value, true);
    if (value) kvr_runtime_util_set(target_of(target, node, source.count), value);
  }
}

}  // namespace kovra
