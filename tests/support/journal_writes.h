// Journal records as the tests write them: the reference of a RefRecord prepared for the
// writers that take one, and a record of a header alone with the writer and transaction
// the test chooses.
#pragma once

#include <cstdint>

#include "engine/storage/journal/db_journal.h"

namespace kovra::test {

// `ref` with `count` subscripts of `key` (none: its own subscripts encoded), prepared as
// the global layer prepares a change's reference.
inline JournalReference journal_reference(const RefRecord& ref, const unsigned char* key = nullptr, int count = 0) {
  JournalReference out;
  out.length = db_journal_put_reference(ref, out.bytes, key, count);
  return out;
}

// A record of `kind` without a body, written by `process_id` in `transaction_id`.
inline void journal_write_header_only(uint32_t kind, uint32_t process_id, int64_t transaction_id) {
  const JournalRecord record{kJournalHeaderSize, kind, process_id, transaction_id};
  db_journal_append(reinterpret_cast<const unsigned char*>(&record));
}

}  // namespace kovra::test
