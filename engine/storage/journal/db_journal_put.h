// The records of a KILL section built one after another in place (db_journal_put_kill).
#pragma once

#include <cstddef>
#include <cstring>

#include "engine/core/rt_var.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_bytes.h"

namespace kovra {

// Builds at `out` the record db_journal_write_kill makes for a removed value (kind 7) of
// `value_bytes` (its rt_var_size, which the caller has measured), followed by four bytes
// of zero where its trailing length goes (its bytes as db_journal_kill_bytes gives them),
// and returns their end. The caller has checked the key's count and length. A value that
// follows the key's own bytes (an entry's) is copied with them at once. Inline: a KILL
// section builds one for each node it takes.
[[gnu::always_inline]] inline unsigned char* db_journal_put_kill(unsigned char* out, const JournalKillHeader& header,
                                                                 const JournalKillKey& key, const Value* removed,
                                                                 size_t value_bytes) {
  const uint32_t length = uint32_t(header.length + 1 + key.front_bytes + key.own_bytes + value_bytes);
  unsigned char* p = journal_put_bytes(out, header.bytes, header.length);
  std::memcpy(out, &length, sizeof length);
  *p++ = uint8_t(key.count);
  p = journal_put_bytes(p, key.front, key.front_bytes);
  const auto* value = reinterpret_cast<const unsigned char*>(removed);
  if (value == key.own + key.own_bytes) {
    p = journal_put_bytes(p, key.own, key.own_bytes + value_bytes);
  } else {
    p = journal_put_bytes(journal_put_bytes(p, key.own, key.own_bytes), value, value_bytes);
  }
  std::memset(p, 0, kJournalFrameTrailer);
  return p + kJournalFrameTrailer;
}

}  // namespace kovra
