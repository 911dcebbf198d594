// The shared journal buffer as tests look into it. Appenders leave `used` where it was;
// a holder of mutex_journal moves it over the records appended since (as the journal
// daemon's look at what is pending does), so a test settles it before it reads records.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_mutex.h"

namespace kovra::test {

// The bytes of whole records in the buffer now, with `used` moved over them. The wait
// for mutex_journal runs no safe point and no Ctrl-C check: a test may have left either
// pending on purpose.
inline uint32_t journal_used() {
  mutex_acquire_quiet(mutex_journal, -1);
  const uint32_t used = db_journal_pending().bytes;
  mutex_release(mutex_journal);
  return used;
}

// The buffer's records, settled first.
inline std::string journal_bytes() {
  const uint32_t used = journal_used();
  return std::string(reinterpret_cast<const char*>(db_journal_buffer()->records), used);
}

// The buffer filled up to `bytes` as if records took them (their contents left as they
// are): the space taken and `used` both end there.
inline void journal_fill_to(uint32_t bytes) {
  const MutexGuard journal(mutex_journal);
  const JournalHold hold;
  std::atomic_ref<uint64_t> space(db_journal_control()->space);
  space.store((space.load() & ~uint64_t(0xffffffff)) | bytes);
  std::atomic_ref<uint32_t>(db_journal_buffer()->used).store(bytes);
}

}  // namespace kovra::test
