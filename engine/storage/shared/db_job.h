// The operations on the job table (db_job_table.h): registration of engine processes,
// lookups and walks in unsigned pid order, the transaction and debugger fields, freezing
// and resuming the others, and the start block. Every table operation takes mutex_job;
// the start block is one interlocked ServerBlock word.
#pragma once

#include <cstdint>

namespace kovra {

// Waits while another process holds the start block (safe point and Ctrl-C checks every
// SpinTimeout), then claims an entry: returns pid, or 0 when the table is full. A pid that
// already has an entry gets it back with its fields cleared.
int32_t rt_job_register(int32_t pid);
// Frees pid's entry; nothing when it has none or the table is not open.
void rt_job_unregister(int32_t pid);
// 1 when pid has an entry; 0 when not or when the table is not open.
int rt_job_exists(int32_t pid);
// The smallest registered pid above `pid` (unsigned order), 0 when none.
int32_t rt_job_next_pid(int32_t pid);
int32_t rt_job_count();
// Registered processes whose transaction level is not 0.
int32_t rt_job_count_in_transaction();
// Whether a registered process has a transaction open: a level or a transaction id.
bool rt_job_any_transaction();

// ctl_freeze and ctl_resume to every registered process but this one.
void rt_job_freeze_all();
void rt_job_resume_all();

// The fields of pid's entry; the setters change nothing when pid has none, the getters
// give 0 then (and when the table is not open).
void rt_job_set_tlevel(int32_t pid, int32_t level);
void rt_job_set_tx(int32_t pid, int64_t id);
int64_t rt_job_get_tx(int32_t pid);
// The start of an outermost transaction: pid's entry gets level 1 and `id`. When no
// other entry is in a transaction, a journal marker is appended first, with no other
// transaction able to start in between (mutex_journal is held across the look at the
// table and the marker; mutex_job is taken inside it, never the other way round).
// Gives 1 when another process was in a transaction, else 0.
int rt_job_begin_tx(int32_t pid, int64_t id);
void rt_job_set_debug(int32_t pid, int32_t debugger);
int32_t rt_job_get_debug(int32_t pid);

// The start block: this process holds new processes back (taken by compare-exchange:
// while another live process holds it, it waits with the safe point and the Ctrl-C
// check; a process that holds it already keeps it), lets them go (only its own block),
// who holds them (0: nobody, or no ServerBlock).
void rt_job_block_start();
void rt_job_unblock_start();
// The block lifted when `holder` holds it (the clean-up of a dead holder).
void rt_job_lift_start_block(int32_t holder);
int32_t rt_job_start_blocked();

}  // namespace kovra
