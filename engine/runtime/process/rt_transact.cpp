#include "engine/runtime/process/rt_transact.h"
#include "engine/core/kvr_scope_guard.h"
#include "engine/storage/shared/db_transact_id.h"

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_job.h"
#include "engine/storage/shared/db_lock_table.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/process/rt_lock_util.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/btree/db_gbl_node.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_rollback.h"
#include "engine/storage/journal/db_journal_sync.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/files/db_write_flush.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_transact";
constexpr int32_t kDefaultLevelLimit = 255;
constexpr int32_t kOnHaltCommit = 1;
// How long a commit waits for its flush: far beyond a healthy flush of a full pool, and
// short enough that a stopped write daemon is reported rather than waited for forever.
constexpr int64_t kCommitWaitMs = 30000;

// The unjournalled changes this thread had placed when its transaction began.
thread_local uint64_t t_unjournalled_at_start = 0;

int32_t level_limit() {
  const ServerBlock* block = shm_server_block_held();
  return block ? block->transact_level_limit : kDefaultLevelLimit;
}

void set_level(ProcessContext& context, int32_t level) {
  context.tlevel = level;
  rt_job_set_tlevel(context.process_id, level);
}

// The commit record is durable in the journal file with every record before it: from
// then on a start after a crash brings the transaction forward whole. Changes it made
// that journal nothing (db_gbl_node_unjournalled_changes) cannot be brought forward:
// for them it also waits for a write flush that began after them, and a write daemon
// that has stopped makes none, so the commit fails at once and says why.
bool commit_durable(uint64_t commit_end, bool unjournalled) {
  if (!db_journal_sync_to(commit_end, kCommitWaitMs)) return false;
  if (!unjournalled) return true;
  const FlushWait wait = db_write_flush_wait(kCommitWaitMs);
  if (wait == FlushWait::gone)
    log_write_line("TCOMMIT of process %d: the write daemon has stopped; the transaction's changes are not durable.",
                   int(rt_name_utils_context().process_id));
  return wait == FlushWait::done;
}

// The outermost commit is over: its locks go and the process is outside any transaction.
void end_transaction(ProcessContext& context, int64_t id) {
  rt_lock_release_tx(id);
  rt_job_set_tx(context.process_id, 0);
  context.transaction_id = 0;
}

}  // namespace

void rt_transact_start() {
  ProcessContext& context = rt_name_utils_context();
  // Room for the start record first: a wait for it after the start has begun could not
  // be broken off.
  db_journal_reserve(kJournalHeaderSize + sizeof context.tlevel + kJournalFrameTrailer);
  if (context.tlevel > 0) {
    if (uint32_t(context.tlevel) >= uint32_t(level_limit())) rt_raise_kind(ek_tlevel, kModule, 91);
    const int32_t before = context.tlevel;
    set_level(context, before + 1);
    db_journal_write_tstart_nested(before);
    return;
  }
  t_unjournalled_at_start = db_gbl_node_unjournalled_changes();
  const int64_t id = rt_transact_new_id();
  // May wait (and be interrupted) before it changes anything.
  rt_job_begin_tx(context.process_id, id);
  context.transaction_id = id;
  db_journal_write_tstart();
  context.tlevel = 1;
}

void rt_transact_commit() {
  ProcessContext& context = rt_name_utils_context();
  if (context.tlevel <= 0) rt_raise_kind(ek_command, kModule, 108);
  db_journal_write_tcommit();
  set_level(context, context.tlevel - 1);
  if (context.tlevel > 0) return;
  const int64_t id = context.transaction_id;
  const uint64_t commit_end = db_journal_position();
  const bool unjournalled = db_gbl_node_unjournalled_changes() != t_unjournalled_at_start;
  bool durable = false;
  {
    const OnError undo([&] {
      // Interrupted: the commit record is written, so the transaction is over all the same.
      end_transaction(context, id);
    });
    durable = commit_durable(commit_end, unjournalled);
  }
  end_transaction(context, id);
  if (!durable) rt_raise_kind(ek_database, kModule, 130);
}

void rt_transact_restart() { rt_raise_kind(ek_unimplemented, kModule, 99); }

void rt_transact_wake_daemons() {
  rt_event_raise(ev_wd_flush);
  rt_event_raise(ev_jd_flush);
}

bool rt_transact_settle_on_halt() {
  ProcessContext& context = rt_name_utils_context();
  if (context.tlevel == 0 && context.transaction_id == 0) return true;
  const ServerBlock* block = shm_server_block_held();
  if (block && block->on_halt == kOnHaltCommit && context.tlevel > 0) {
    while (context.tlevel > 0) rt_transact_commit();
    return true;
  }
  // OnHalt "Rollback", and unset: what a process leaves open would otherwise be undone
  // at the next start, over what others committed after it.
  db_journal_rollback_current();
  return true;
}

}  // namespace kovra
