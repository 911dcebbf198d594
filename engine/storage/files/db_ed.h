// The engine's side of database growth: asking the expand daemon for one more MB and
// waiting for its answer.
#pragma once

#include <cstdint>

namespace kovra {

// Raises the database's request slot and waits for the expand daemon's answer, with the
// safe-point and Ctrl-C checks between slices (INTERRUPT). The answer generations are
// read before the request, so an answer is never missed. Returns once the database
// has grown; when the daemon reports failure (or answers without growing it) every
// database becomes read-only (logged with how to end it) and DBEXTEND is raised. M26 (NAMESPACE) for a database
// outside the table.
void db_ed_request_expand(int32_t database);

}  // namespace kovra
