// Journal records as the tests write them: the reference of a RefRecord prepared for the
// writers that take one, and a record of a header alone with the writer and transaction
// the test chooses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/rt_key.h"
#include "engine/storage/journal/db_journal.h"

namespace kovra::test {

// `ref` with its own subscripts encoded, prepared as the global layer prepares a
// change's reference.
inline JournalReference journal_reference(const RefRecord& ref) {
  uint8_t key[kMaxKeyBytes];
  const std::size_t length = rt_gbl_key_from_ref(ref, key);
  JournalReference out;
  db_journal_prepare_reference(out, ref, key, ref.count, length);
  return out;
}

// A record of `kind` without a body, written by `process_id` in `transaction_id`.
inline void journal_write_header_only(uint32_t kind, uint32_t process_id, int64_t transaction_id) {
  const JournalRecord record{kJournalHeaderSize, kind, process_id, transaction_id};
  db_journal_append(reinterpret_cast<const unsigned char*>(&record));
}

}  // namespace kovra::test
