/*
 * Gives variable accesses their namespace and their check for empty subscripts, both read from
 * whichever record rt_name_utils_context picks at that moment.
 */
#include "engine/storage/shared/db_name_context.h"

#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_server_block.h"

namespace kovra {

ProcessContext rt_name_utils_local_start() {
  ProcessContext c{};
  c.namespace_database = -1;
  return c;
}

// Built on the first call and returned by reference, so that shm_process_context_release can reset
// it by assignment.
ProcessContext& rt_name_utils_local_context() {
  static ProcessContext local = rt_name_utils_local_start();
  return local;
}

const Value* rt_name_utils_ref_namespace(RefRecord& ref) {
  if (rt_ref_has_namespace(ref)) return ref.nspace = rt_var_string_of(ref.nspace);
  return ref.nspace = rt_name_utils_push_namespace();
}

const Value* rt_name_utils_push_namespace() {
  const ProcessContext& context = rt_name_utils_context();
  return rt_var_push_bytes(context.namespace_length, context.namespace_name);
}

void rt_name_utils_check_null(const RefRecord& ref, bool all) {
  if (rt_name_utils_context().null_subscripts) return;
  // With three subscripts and `all` false, only the first two are checked; with a count of 0 the
  // loop never runs.
  const int checked = all ? ref.count : ref.count - 1;
  for (int i = 0; i < checked; ++i) {
    const Value* s = ref.subscripts[i];
    if (rt_var_is_string(s) && rt_var_string_length(s) == 0) rt_raise_kind(ek_subscript, "rt_name_utils", 109);
  }
}

}  // namespace kovra
