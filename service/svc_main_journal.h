// The last journal id carried over a restart, so that new ids stay greater than every id
// already written to the journal files.
#pragma once

#include <cstdint>

namespace kovra {

// Finds the newest journal file of the held ServerBlock's JournalDir, records it as the
// current journal file and follows its next links (each file once) to the last one that
// opens; a non-zero id in that file's header goes to svc_restore_journal_id.
void svc_read_journal_id();

// Under mutex_tsn: the generator takes the id's seconds and counter when they are
// greater (compared unsigned), so the next id made is greater than `journal_id`.
void svc_restore_journal_id(int64_t journal_id);

}  // namespace kovra
