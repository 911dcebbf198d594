// The job table: one entry per engine process of the instance, so that other processes
// can see who runs, who is inside a transaction and which debugger is attached. The
// table also bounds the instance to ProcessLimit processes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

struct JobEntry {
  int32_t pid;        // kJobEntryFree when the entry is free
  int32_t tlevel;     // $TLEVEL, 0 outside a transaction
  int32_t debug;      // pid of the attached inter-job debugger, 0 when none
  uint32_t tx_low;    // TransactionId of the open transaction, 0 when none
  uint32_t tx_high;
};
static_assert(sizeof(JobEntry) == 20);
static_assert(offsetof(JobEntry, tlevel) == 4);
static_assert(offsetof(JobEntry, debug) == 8);
static_assert(offsetof(JobEntry, tx_low) == 12);
static_assert(offsetof(JobEntry, tx_high) == 16);

// All bits set: free entries sort after every pid (compared unsigned).
inline constexpr int32_t kJobEntryFree = -1;

// Opens the table (ProcessLimit entries, no header) once per process; the creator sets
// every byte to 0xFF, so every entry is free. Used under mutex_job. A mapping that
// cannot be made raises JOB, as does one that cannot be viewed.
JobEntry* rt_job_table_open();
void rt_job_table_close();
// The table when this process has it open (its entry count in `entries`), else null.
JobEntry* rt_job_table_held(int32_t& entries);

}  // namespace kovra
