// Transactions as journal brackets: TSTART, TCOMMIT, TRESTART and ZSYNC. The ids are
// the instance's (db_transact_id.h); TROLLBACK is the journal rollback's
// (db_journal_rollback.h).
#pragma once

#include <cstdint>

namespace kovra {

void rt_transact_start();
// The outermost TCOMMIT returns once the journal file is durable up to its commit
// record (commits at the same time share the journal daemon's sync); one whose
// transaction changed a database without a journal also waits for a write flush that
// began after it. A sync or flush that fails or does not come within the time raises
// DATABASE, with the transaction ended all the same (its commit record is in the journal).
void rt_transact_commit();
[[noreturn]] void rt_transact_restart();
void rt_transact_wake_daemons();

// The exit path's step for an open transaction: OnHalt "Commit" commits every level,
// anything else rolls it back. True when nothing is left open.
bool rt_transact_settle_on_halt();

}  // namespace kovra
