// The instance's shared state as a whole: made by the one process that holds the
// instance lock (the service at start), let go by it at stop.
#pragma once

#include <functional>
#include <string_view>

#include "engine/storage/shared/db_server_block.h"

namespace kovra {

// Told the name of each shared object just after it exists (the service's start
// progress; tests).
using InstanceStepFn = std::function<void(std::string_view object)>;

// Takes the instance lock, claims the data files of kovradb.ini (db_instance_claim),
// clears what a dead instance of the name left, then creates, in this order: the
// ServerBlock from kovra.ini (and claims the journal folder), the mutex table, the job
// table, the database table, the event slots, the statistics block, the buffer pool,
// the journal buffer, the lock table, the routine cache and the global-root cache.
// False, with nothing made, when another process holds the lock. A claim held
// elsewhere or a live instance of the name from another run folder throws before
// anything is cleared or made. A failure of any object lets go of everything made so
// far, removes it, the claims and the lock, and passes the error on.
bool db_instance_create(const InstanceStepFn& step = {});

// Unmaps every shared object in the reverse of the creation order (the event slots
// last, before the ServerBlock), removes their names, lets the claims go and releases
// the instance lock. Safe after a partial creation.
void db_instance_destroy();

// The start phase of the held ServerBlock (interlocked); none without a block.
void db_instance_set_start_phase(StartPhase phase);
StartPhase db_instance_start_phase();

}  // namespace kovra
