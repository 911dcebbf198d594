// The LOCK command on the instance's lock table (db_lock_table.h, where locks are given
// up by process and by transaction): names of local and global references held by
// processes, taken all or nothing with a time-out, recorded with the transaction they
// were taken in.
#pragma once

#include <cstdint>
#include <span>

namespace kovra {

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

enum LockReleaseResult : int {
  lr_released = 0,   // the name's lock is gone
  lr_not_locked = 1, // nobody holds the name
  lr_not_owner = 2,  // another process holds it: refused, nothing changed
};
// Removes the lock of one name held by the requester's process, whatever its count;
// inside a transaction the name stays held (count 0) until the transaction ends, as
// with LOCK -. A name held by another process is refused, unchanged.
LockReleaseResult rt_lock_release_name(RefRecord& ref, const LockRequester& who);

// ---- the lock table as ^$LOCK shows it (rt_lock_util_view.cpp) ------------------------
// Each looks at the table under mutex_lock, the name built as LOCK builds it.

// The name's own lock and the locks below it.
struct LockView {
  bool held;       // the name itself is locked
  bool below;      // a name below it is locked
  int32_t pid;     // the holder, when held
  int32_t count;   // its lock count, when held
};
LockView rt_lock_view(RefRecord& ref);
// The text of the locked name nearest after (`backward` false) or before the reference's
// name; with no reference the first or the last. The empty string when there is none.
// The text is the table's own: a global's names the database it maps to, ^|"DB"|X(1).
const Value* rt_lock_neighbour(RefRecord* ref, bool backward);

}  // namespace kovra
