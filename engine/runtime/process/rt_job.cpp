/*
 * Keeps two process ids as plain process-wide state, each 0 until set, and pushes them widened to
 * 64 bits.
 */
#include "engine/runtime/process/rt_job.h"

#include "engine/core/rt_var.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_settings.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

int32_t g_parent = 0;
int32_t g_child = 0;

}  // namespace

void rt_job_set_parent(int32_t pid) { g_parent = pid; }
// rt_job_command passes 0 when no child started or the answer was not "1", so an earlier child's
// pid does not linger.
void rt_job_set_child(int32_t pid) { g_child = pid; }
const Value* rt_job_parent() { return rt_var_push_int64(g_parent); }
const Value* rt_job_child() { return rt_var_push_int64(g_child); }

}  // namespace kovra
