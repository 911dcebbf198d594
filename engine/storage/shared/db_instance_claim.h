// What one running instance must not share with another, held by exclusive locks for
// the instance's life (platform/exclusive_lock): every data file, through a lock file
// beside it (its path with every link resolved, and ".lock"), so that a file that -init
// makes new stays claimed; and the journal folder itself. The instance's creator (the
// service) takes them before anything writes to the files; the kernel lets them go when
// it dies.
#pragma once

#include <string>
#include <vector>

#include "engine/storage/files/db_config_local.h"

namespace kovra {

// Claims every data file kovradb.ini names (not a device or a folder: no lock file goes
// beside one, and the start's check refuses it). Throws `exception`, logged, when two
// extents name one file (the same path once links are resolved, or one file under two
// names), when a lock file cannot be made, or when another process holds a claim: the
// text names the file and that process. Nothing stays claimed after a throw.
void db_instance_claim_data_files(const std::vector<DatabaseConfig>& databases);
// Claims the journal folder (made when missing); throws as above, the claims made
// before staying held.
void db_instance_claim_journal(const std::string& folder);
// Lets every claim of this process go.
void db_instance_release_files();

}  // namespace kovra
