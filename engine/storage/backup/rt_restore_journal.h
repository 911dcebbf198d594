// The journal phase of a restore: the backup's mark searched in the journal files and,
// with J, every record after it applied again (a rollback mark undoing its transaction
// from the mark's own place), limited to the restored databases.
#pragma once

#include <cstdint>
#include <span>

#include "engine/storage/backup/rt_backup.h"

namespace kovra {

// 0 or the restore's code (14, 15, 17, 18). With `skip` nothing is read. The process's
// journal switch is off throughout, so nothing done here is journalled.
int rt_restore_journal_phase(bool replay, bool skip, int64_t backup_id, std::span<const int32_t> databases,
                             const BackupReport& say);

}  // namespace kovra
