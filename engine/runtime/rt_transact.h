// Transactions as journal brackets: TSTART, TCOMMIT, TRESTART and ZSYNC, and the
// instance-wide transaction ids. TROLLBACK is the journal rollback's
// (db_journal_rollback.h).
#pragma once

#include <cstdint>

namespace kovra {

// A new TransactionId: the second in the high word, a counter within it in the low
// word; always above every id made before in this instance.
int64_t rt_transact_new_id();

void rt_transact_start();
void rt_transact_commit();
void rt_transact_restart();
void rt_transact_wake_daemons();

}  // namespace kovra
