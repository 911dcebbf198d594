// The LOCK command and the instance's lock table (db_lock_table.h): names of local and
// global references held by processes, taken all or nothing with a time-out, recorded
// with the transaction they were taken in.
#pragma once

#include <cstdint>
#include <span>

#include "engine/storage/db_key_tree.h"

namespace kovra {

struct LocksMemory;
struct RefRecord;
struct Value;

// The LOCK forms: without sign (the process's locks go first), incremental, decremental.
enum LockForm : int { lf_plain = 0, lf_add = 1, lf_remove = 2 };

// At most this many names in one LOCK.
inline constexpr int kMaxLockNames = 256;

// Who takes or gives up names: a process and its open transaction (0 outside one).
struct LockRequester {
  int32_t pid;
  int64_t tx;
};

// This process as a requester: its process id, and its TransactionId while $TLEVEL is
// above 0.
LockRequester rt_lock_requester();

// LOCK as compiled code runs it: `count` local or global references (subscripts
// canonic), a time-out in seconds or null. With a time-out $TEST becomes 1 when the
// names were taken, else 0. Argumentless LOCK is lf_plain with count 0. COMMAND for a
// reference of another kind. Returns whether the names were taken.
bool rt_lock_command(int form, int count, RefRecord* const* refs, const Value* timeout);

// The LOCK algorithm for a requester; `timeout_ms` below 0 waits without limit, 0 makes
// one attempt. Names are built in private memory and enter the shared table only in a
// pass that takes all of them, so a waiter that dies leaves nothing behind. Inside a
// transaction a name given up stays held (count 0) until the transaction ends.
bool rt_lock_acquire(const LockRequester& who, int form, std::span<RefRecord* const> refs, int64_t timeout_ms);

// Every lock of process `pid` (0: this process) goes: process exit, the clean-up of a
// dead process. DATABASE, the table unchanged, when the tree is damaged.
void rt_lock_release_process(int32_t pid);

// Every lock taken in transaction `tx` goes: the outermost TCOMMIT and a rollback.
void rt_lock_release_tx(int64_t tx);

// Removes every node whose owner passes the test (a KeyTreeTest on the LockOwner),
// under mutex_lock. False, nothing removed, when the tree is damaged.
bool rt_lock_tree_release(LocksMemory& table, KeyTreeTest test, void* context);
// The tests: the context is an int32_t process id, or an int64_t TransactionId.
int rt_lock_owner_is_process(void* owner, void* context);
int rt_lock_owner_is_tx(void* owner, void* context);

enum LockReleaseResult : int {
  lr_released = 0,   // the name's lock is gone
  lr_not_locked = 1, // nobody holds the name
  lr_not_owner = 2,  // another process holds it: refused, nothing changed
};
// Removes the lock of one name held by process `pid`, whatever its count; a name held
// by another process is refused.
LockReleaseResult rt_lock_release_name(RefRecord& ref, int32_t pid);

// The maintenance step of -clear and the exit path: every lock of `pid` released;
// false, logged, when the table is damaged.
bool rt_lock_release_step(int32_t pid);

// Bytes the lock table's region has handed out (for tests and diagnostics).
uint32_t rt_lock_table_bytes_in_use();

}  // namespace kovra
