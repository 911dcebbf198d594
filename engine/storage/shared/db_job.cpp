#include "engine/storage/shared/db_job.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <vector>

#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_owner_word.h"
#include "engine/storage/shared/db_proc_control.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_settings.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kovra {

namespace {

using Entries = std::span<JobEntry>;

// Entries sort by pid as an unsigned number: the free ones (all bits set) come last.
uint32_t key(const JobEntry& entry) { return uint32_t(entry.pid); }
bool is_free(const JobEntry& entry) { return entry.pid == kJobEntryFree; }
bool in_transaction(const JobEntry& e) { return e.tlevel != 0 || e.tx_low != 0 || e.tx_high != 0; }

// Opened under mutex_job: the creator fills the new table before anyone looks at it.
Entries open_table() {
  JobEntry* table = rt_job_table_open();
  int32_t count = 0;
  rt_job_table_held(count);
  return {table, size_t(count)};
}

// The table only when this process has it open already; empty otherwise.
Entries held_table() {
  int32_t count = 0;
  JobEntry* table = rt_job_table_held(count);
  return table ? Entries{table, size_t(count)} : Entries{};
}

// The registered entries: those before the first free one. The table is sized for the
// instance's ProcessLimit; only its used part is ever touched, so a start does not pay
// for the size.
Entries registered(Entries table) {
  return table.first(size_t(std::find_if(table.begin(), table.end(), is_free) - table.begin()));
}

// The first entry whose pid is not below `pid` (unsigned order).
Entries::iterator lower_bound(Entries table, int32_t pid) {
  return std::lower_bound(table.begin(), table.end(), uint32_t(pid),
                          [](const JobEntry& e, uint32_t k) { return key(e) < k; });
}

JobEntry* find(Entries table, int32_t pid) {
  const Entries used = registered(table);
  const auto at = lower_bound(used, pid);
  return at != used.end() && at->pid == pid ? &*at : nullptr;
}

JobEntry fresh_entry(int32_t pid) { return JobEntry{pid, 0, 0, 0, 0}; }

std::atomic_ref<int32_t> start_block_word(ServerBlock& block) { return std::atomic_ref(block.start_block_owner); }

// Sends a control event to every registered process but this one; the sends happen
// after mutex_job is given back.
void signal_others(int code) {
  std::vector<int32_t> pids;
  {
    const MutexGuard lock(mutex_job);
    const Entries table = open_table();
    for (const JobEntry& entry : registered(table))
      if (entry.pid != platform_process_id()) pids.push_back(entry.pid);
  }
  for (const int32_t pid : pids) rt_proc_signal(pid, code);
}

// Runs `change` on pid's entry under mutex_job when there is one.
template <class Change>
void change_entry(int32_t pid, Change change) {
  const MutexGuard lock(mutex_job);
  const Entries table = open_table();
  if (JobEntry* entry = find(table, pid)) change(*entry);
}

}  // namespace

int32_t rt_job_register(int32_t pid) {
  for (;;) {
    while (rt_job_start_blocked() != 0) {
      db_wait_checks();
      platform_sleep_ms(settings_spin_timeout());
    }
    const MutexGuard lock(mutex_job);
    // Checked again under the lock: a process that blocks the start and then freezes
    // the registered ones must find every newcomer either frozen or still waiting.
    if (rt_job_start_blocked() != 0) continue;
    const Entries table = open_table();
    if (JobEntry* entry = find(table, pid)) {
      *entry = fresh_entry(pid);
      return pid;
    }
    // The entries above pid move up by one into the first free entry.
    const Entries used = registered(table);
    if (used.size() == table.size()) return 0;
    const auto at = lower_bound(used, pid);
    std::move_backward(at, used.end(), table.begin() + std::ptrdiff_t(used.size() + 1));
    *at = fresh_entry(pid);
    return pid;
  }
}

void rt_job_unregister(int32_t pid) {
  const Entries table = held_table();
  if (table.empty()) return;
  const MutexGuard lock(mutex_job);
  JobEntry* entry = find(table, pid);
  if (!entry) return;
  // The entries above it move down by one; the last registered one becomes free.
  const Entries used = registered(table);
  JobEntry* last = std::move(entry + 1, used.data() + used.size(), entry);
  std::memset(last, 0xFF, sizeof *last);
}

int rt_job_exists(int32_t pid) {
  const Entries table = held_table();
  if (table.empty()) return 0;
  const MutexGuard lock(mutex_job);
  return find(table, pid) ? 1 : 0;
}

int32_t rt_job_next_pid(int32_t pid) {
  const MutexGuard lock(mutex_job);
  const Entries table = open_table();
  const Entries used = registered(table);
  const auto at = std::upper_bound(used.begin(), used.end(), uint32_t(pid),
                                   [](uint32_t k, const JobEntry& e) { return k < key(e); });
  return at == used.end() ? 0 : at->pid;
}

int32_t rt_job_count() {
  const MutexGuard lock(mutex_job);
  const Entries table = open_table();
  return int32_t(registered(table).size());
}

int32_t rt_job_count_in_transaction() {
  const MutexGuard lock(mutex_job);
  const Entries table = open_table();
  const Entries used = registered(table);
  return int32_t(std::count_if(used.begin(), used.end(), [](const JobEntry& e) { return e.tlevel != 0; }));
}

bool rt_job_any_transaction() {
  const MutexGuard lock(mutex_job);
  const Entries used = registered(open_table());
  return std::any_of(used.begin(), used.end(), in_transaction);
}

void rt_job_freeze_all() { signal_others(ctl_freeze); }
void rt_job_resume_all() { signal_others(ctl_resume); }

void rt_job_set_tlevel(int32_t pid, int32_t level) {
  change_entry(pid, [level](JobEntry& e) { e.tlevel = level; });
}

void rt_job_set_tx(int32_t pid, int64_t id) {
  change_entry(pid, [id](JobEntry& e) {
    e.tx_low = uint32_t(uint64_t(id));
    e.tx_high = uint32_t(uint64_t(id) >> 32);
  });
}

int64_t rt_job_get_tx(int32_t pid) {
  int64_t id = 0;
  change_entry(pid, [&id](JobEntry& e) { id = int64_t(uint64_t(e.tx_high) << 32 | e.tx_low); });
  return id;
}

int rt_job_begin_tx(int32_t pid, int64_t id) {
  for (;;) {
    bool others = false;
    bool no_room = false;
    {
      const MutexGuard journal(mutex_journal);  // taken before mutex_job, never while holding it
      const MutexGuard lock(mutex_job);
      const Entries table = open_table();
      for (const JobEntry& e : registered(table))
        if (e.pid != pid && in_transaction(e)) others = true;
      // Never a wait for room with both held: the journal daemon needs them to drain.
      no_room = !others && !db_journal_try_write_marker();
      if (!no_room) {
        if (JobEntry* entry = find(table, pid)) {
          entry->tlevel = 1;
          entry->tx_low = uint32_t(uint64_t(id));
          entry->tx_high = uint32_t(uint64_t(id) >> 32);
        }
      }
    }
    if (!no_room) return others ? 1 : 0;
    rt_event_raise(ev_jd_flush);
    db_wait_checks();
    platform_sleep_ms(settings_spin_timeout());
  }
}

void rt_job_set_debug(int32_t pid, int32_t debugger) {
  change_entry(pid, [debugger](JobEntry& e) { e.debug = debugger; });
}

int32_t rt_job_get_debug(int32_t pid) {
  const Entries table = held_table();
  if (table.empty()) return 0;
  const MutexGuard lock(mutex_job);
  const JobEntry* entry = find(table, pid);
  return entry ? entry->debug : 0;
}

void rt_job_block_start() {
  if (ServerBlock* block = shm_server_block_held()) db_owner_word_claim(start_block_word(*block));
}

void rt_job_unblock_start() { rt_job_lift_start_block(platform_process_id()); }

void rt_job_lift_start_block(int32_t holder) {
  if (ServerBlock* block = shm_server_block_held()) db_owner_word_clear(start_block_word(*block), holder);
}

int32_t rt_job_start_blocked() {
  ServerBlock* block = shm_server_block_held();
  return block ? start_block_word(*block).load() : 0;
}

}  // namespace kovra
