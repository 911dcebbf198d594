// The step every wait of the storage runs between two attempts, the log's lock included:
// the safe point, then the Ctrl-C check, as the process's state has it. Declared here,
// below every module that waits; shared/db_wait_checks defines it, with the state it
// obeys (see there).
#pragma once

namespace kovra {

void db_wait_checks();

}  // namespace kovra
