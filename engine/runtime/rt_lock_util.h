// The LOCK command and the instance's lock table (db_lock_table.h): names of local and
// global references held by processes, taken all or nothing with a time-out, recorded
// with the transaction they were taken in.
#pragma once

#include <cstdint>

namespace kovra {

// Every lock of process `pid` (0: this process) goes: argumentless LOCK, process exit,
// the clean-up of a dead process.
void rt_lock_release_process(int32_t pid);

// Every lock taken in transaction `tx` goes: the outermost TCOMMIT and a rollback.
void rt_lock_release_tx(int64_t tx);

}  // namespace kovra
