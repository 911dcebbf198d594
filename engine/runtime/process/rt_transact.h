// Transactions as journal brackets: TSTART, TCOMMIT, TRESTART and ZSYNC, and the
// instance-wide transaction ids. TROLLBACK is the journal rollback's
// (db_journal_rollback.h).
#pragma once

#include <cstdint>

namespace kovra {

// A new TransactionId: the second in the high word, a counter within it in the low
// word; always above every id made before in this instance.
int64_t rt_transact_new_id();
// The generator's step for a clock reading `now` (seconds since 1970, low 32 bits):
// a later second (unsigned) starts its counter at 0, else the counter goes on (into the
// next second once it would reach 0x7FFFFFFD). Gives the new id.
int64_t rt_transact_id_step(uint32_t& second, uint32_t& counter, uint32_t now);

void rt_transact_start();
// The outermost TCOMMIT returns once a write flush that began after it has completed;
// a flush that fails or does not come within the time raises DATABASE, with the
// transaction ended all the same (its commit record is in the journal).
void rt_transact_commit();
[[noreturn]] void rt_transact_restart();
void rt_transact_wake_daemons();

// The exit path's step for an open transaction: OnHalt "Commit" commits every level,
// anything else rolls it back. True when nothing is left open.
bool rt_transact_settle_on_halt();

}  // namespace kovra
