// The current namespace and the null-subscripts setting of the process, as every
// variable access reads them.
#pragma once

#include "engine/core/rt_var.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"

namespace kovra {

// The process-local record used before the process holds the ServerBlock (tools,
// tests): the namespace, null-subscripts and state words are used. It starts as
// rt_name_utils_local_start gives it, and again once the process's M work has ended
// (shm_process_context_release).
ProcessContext& rt_name_utils_local_context();
ProcessContext rt_name_utils_local_start();

// Where the current namespace and the null-subscripts setting live: the ProcessContext
// once the process holds the ServerBlock; before that the process-local record.
inline ProcessContext& rt_name_utils_context() {
  if (shm_server_block_held()) return *shm_get_process_context();
  return rt_name_utils_local_context();
}

// The reference's non-empty namespace, else the current one, stored into the reference.
const Value* rt_name_utils_ref_namespace(RefRecord& ref);
// Pushes the current namespace's name.
const Value* rt_name_utils_push_namespace();

// SUBSCRIPT for an empty subscript (with all 0 the last may be empty), unless the process
// allows null subscripts.
void rt_name_utils_check_null(const RefRecord& ref, bool all);

}  // namespace kovra
