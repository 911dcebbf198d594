// LOCK: the names built in private memory, then the attempt loop that polls the shared
// table until every name is taken or the time-out has passed.
#include "engine/runtime/process/rt_lock_util.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/devices/rt_dev_param.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_key.h"
#include "engine/runtime/process/rt_lock_util_internal.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/btree/db_gbl_node.h"
#include "engine/storage/shared/db_linear_key.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_mutex.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_lock_util";

enum LockLine : int {
  ll_not_lockable = 946,
  ll_namespace = 951,
  ll_arguments = 960,
};

// The name of the database a global maps to, by its name: one lock name for a global
// whatever namespace the reference went through. The mapping fills in the reference's
// namespace, which its caller gives back. NAMESPACE (after the checks of the subscripts'
// lengths) when the namespace has no database, for the reference as written.
const Value* database_name(RefRecord& ref) {
  const Value* const written = ref.nspace;
  const int index = db_gbl_node_database(ref);
  if (index < 0) {
    ref.nspace = written;
    rt_name_utils_check_lengths(ref);
    rt_raise_mcode(26, ek_namespace, kModule, ll_namespace, rt_var_at(&ref));
  }
  const char* name = db_config_entry(index)->name;
  return rt_var_push_bytes(std::strlen(name), name);
}

// A reference's namespace as written, given back when the scope ends however it ends.
struct WrittenNamespace {
  RefRecord& ref;
  const Value* const nspace = ref.nspace;
  ~WrittenNamespace() { ref.nspace = nspace; }
};

int64_t deadline_after(int64_t start, int64_t timeout_ms) {
  if (timeout_ms < 0 || timeout_ms > std::numeric_limits<int64_t>::max() - start)
    return std::numeric_limits<int64_t>::max();
  return start + timeout_ms;
}

}  // namespace

void rt_lock_name(RefRecord& ref, LockName& name) {
  if (ref.ref_kind != rk_local && ref.ref_kind != rk_global) rt_raise_kind(ek_command, kModule, ll_not_lockable);
  rt_name_utils_check_null(ref, true);
  // The key's subscripts are measured and encoded once.
  if (ref.ref_kind == rk_global) {
    const WrittenNamespace written{ref};
    ref.nspace = database_name(ref);
    name.length = rt_linear_make_checked_key(ref, name.image.image());
  } else {
    name.length = rt_linear_make_checked_key(ref, name.image.image());
  }
}

LockRequester rt_lock_requester() {
  const ProcessContext& context = rt_name_utils_context();
  return {platform_process_id(), context.tlevel > 0 ? context.transaction_id : 0};
}

bool rt_lock_acquire(const LockRequester& who, int form, std::span<RefRecord* const> refs, int64_t timeout_ms) {
  if (form < lf_plain || form > lf_remove || refs.size() > std::size_t(kMaxLockNames))
    rt_raise_kind(ek_command, kModule, ll_arguments);
  LockNameList list(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) rt_lock_name(*refs[i], list[i]);
  const std::span<const LockName> names = list.all();
  LocksMemory& table = rt_lock_table_open();
  if (form == lf_remove) {
    const MutexGuard hold(mutex_lock);
    rt_lock_give_up(table, who, names);
    return true;
  }
  if (form == lf_plain) {
    const MutexGuard hold(mutex_lock);
    rt_lock_give_up_all(table, who);
  }
  if (names.empty()) return true;
  const int64_t deadline = deadline_after(platform_monotonic_ms(), timeout_ms);
  const int64_t step = std::max<int64_t>(1, settings_spin_timeout());
  for (;;) {
    db_wait_checks();
    LockPass pass;
    {
      const MutexGuard hold(mutex_lock);
      pass = rt_lock_take_all(table, who, names);
    }
    if (pass == lp_taken) return true;
    const int64_t now = platform_monotonic_ms();
    if (now >= deadline) return false;
    platform_sleep_ms(std::min(step, deadline - now));
  }
}

bool rt_lock_command(int form, int count, RefRecord* const* refs, const Value* timeout) {
  if (count < 0) rt_raise_kind(ek_command, kModule, ll_arguments);
  const StringStackMark mark;
  int64_t timeout_ms = -1;
  if (timeout != nullptr) {
    timeout_ms = std::max<int64_t>(0, rt_dev_timeout_ms(timeout));
    kvr_f_test_set(true);
  }
  const bool taken = rt_lock_acquire(rt_lock_requester(), form, {refs, std::size_t(count)}, timeout_ms);
  if (timeout != nullptr && !taken) kvr_f_test_set(false);
  return taken;
}

LockReleaseResult rt_lock_release_name(RefRecord& ref, const LockRequester& who) {
  const StringStackMark mark;
  LockName name;
  rt_lock_name(ref, name);
  LocksMemory& table = rt_lock_table_open();
  const MutexGuard hold(mutex_lock);
  KeyTreeNode* node = dynmem_tree_find(table.region, *table.root, name.key(), rt_linear_key_order());
  if (node == nullptr) return lr_not_locked;
  LockOwner* owner = rt_lock_owner_of(table, node);
  if (owner->pid != who.pid) return lr_not_owner;
  owner->count = 1;  // whatever its count: the give-up pass takes the last one
  rt_lock_give_up(table, who, {&name, 1});
  return lr_released;
}

}  // namespace kovra
