// What one running instance must not share with another, held by exclusive locks for
// the instance's life (platform/exclusive_lock): every data file, through a lock file
// beside it (its path with every link resolved, and ".lock") that names the holder and
// keeps a file that -init makes new claimed, and through a lock on the file itself (an
// open file description lock on its inode), which every other path and hard link of the
// file meets and which stands when the lock file has been deleted; and the journal folder
// itself. The instance's creator (the service) takes them before anything writes to the
// files and holds them through its own descriptors: the engines and daemons open the data
// files without locks, so they never meet them. The kernel lets them go when it dies.
#pragma once

#include <string>
#include <vector>

#include "engine/storage/files/db_config_local.h"

namespace kovra {

// Claims every data file kovradb.ini names (not a device or a folder: no lock file goes
// beside one, and the start's check refuses it; a file not made yet is locked once -init
// has made it). Throws `exception`, logged, when two extents name one file (the same path
// once links are resolved, or one file under two names), when a lock file cannot be made,
// or when another process holds a claim or the lock on a file: the text names the file
// and that process. Nothing stays claimed after a throw.
void db_instance_claim_data_files(const std::vector<DatabaseConfig>& databases);
// After -init: locks each data file that it made (new, or anew for AutoCreate), and lets
// the locks of the files it replaced go. Throws as above, and nothing stays claimed.
void db_instance_lock_made_data_files();
// Claims the journal folder (made when missing); throws as above, the claims made
// before staying held.
void db_instance_claim_journal(const std::string& folder);
// Lets every claim of this process go.
void db_instance_release_files();

}  // namespace kovra
