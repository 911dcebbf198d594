// Handlers of the transaction commands; TROLLBACK is the journal rollback's.
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/process/rt_transact.h"
#include "engine/storage/journal/db_journal_rollback.h"

namespace kovra {

bool kvr_op_tstart(RunState&) {
  rt_transact_start();
  return true;
}

bool kvr_op_tcommit(RunState&) {
  rt_transact_commit();
  return true;
}

bool kvr_op_trollback(RunState&) {
  db_journal_rollback_current();
  return true;
}

bool kvr_op_trestart(RunState&) { rt_transact_restart(); }

bool kvr_op_zsync(RunState&) {
  rt_transact_wake_daemons();
  return true;
}

}  // namespace kovra
