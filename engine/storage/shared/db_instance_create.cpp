/*
 * Builds an instance's shared objects under the instance lock and takes them down again. Creation
 * has two stages, each with its own undo: first the claims and the clearing of old objects, then
 * the new objects one by one. A failure in the second stage runs the same teardown as a normal
 * stop.
 */
#include "engine/storage/shared/db_instance_create.h"

#include <atomic>

#include "engine/core/kvr_scope_guard.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_instance_claim.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_lock_table.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/routines/db_rou_cache.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/db_stat.h"

namespace kovra {

namespace {

void report(const InstanceStepFn& step, std::string_view object) {
  // The default argument is an empty function, and calling one would throw.
  if (step) step(object);
}

}  // namespace

bool db_instance_create(const InstanceStepFn& step) {
  if (!shm_instance_lock_hold()) return false;
  // The data files are claimed before anything is cleared or made: a start on data that
  // another instance serves touches nothing of it.
  {
    // Narrower than db_instance_destroy on purpose: at this stage objects under the instance name
    // may belong to a live instance from another run folder, so they must not be removed.
    const OnError undo([&] {
      db_instance_release_files();
      shm_instance_lock_release();
    });
    shm_end_leftovers();
    std::vector<DatabaseConfig> databases;
    db_config_read_ini(databases);
    db_instance_claim_data_files(databases);
    shm_clear_stale_objects();
  }
  {
    const OnError undo([&] { db_instance_destroy(); });
    ServerBlock* block = shm_get_server_block();
    report(step, "ServerBlock");
    // The folder is read from the ServerBlock, so this claim cannot join the earlier ones. If it
    // throws, the guard above releases the data file claims too.
    db_instance_claim_journal(block->journal_dir);
    mutex_table_open();
    report(step, "MutexTable");
    rt_job_table_open();
    report(step, "JobTable");
    db_config_open();
    report(step, "DatabaseTable");
    // Sized by the number of databases, so the database table has to be open first.
    rt_event_table_open(db_config_database_count());
    report(step, "EventSlotTable");
    stat_block_open();
    report(step, "StatisticsBlock");
    db_buf_pool_open();
    report(step, "BufferPool");
    db_journal_buffer_open();
    report(step, "JournalBuffer");
    rt_lock_table_open();
    report(step, "LockTable");
    db_rou_cache_open();
    report(step, "RoutineCache");
    db_gds_cache_open();
    report(step, "GlobalRootCache");
  }
  return true;
}

void db_instance_destroy() {
  db_gds_cache_close();
  db_rou_cache_close();
  rt_lock_table_close();
  db_journal_buffer_close();
  db_buf_pool_close();
  stat_block_close();
  db_config_close();
  rt_job_table_close();
  mutex_table_close();
  rt_event_table_close();
  shm_server_block_close();
  shm_remove_instance_objects(util_instance_name());
  db_instance_release_files();
  // The lock goes last: once it is free another process may create the instance, and the old names
  // and claims must be gone by then.
  shm_instance_lock_release();
}

void db_instance_set_start_phase(StartPhase phase) {
  ServerBlock* block = shm_server_block_held();
  // Without a held block the phase is dropped silently. The block is shared between processes,
  // hence the atomic access here and in the read below.
  if (block) std::atomic_ref<int32_t>(block->start_phase).store(phase);
}

StartPhase db_instance_start_phase() {
  ServerBlock* block = shm_server_block_held();
  return block ? StartPhase(std::atomic_ref<int32_t>(block->start_phase).load()) : start_phase_none;
}

}  // namespace kovra
