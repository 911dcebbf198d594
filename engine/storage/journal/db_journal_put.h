// The journal records' bytes put in place: short fields copied inline, and the records
// of a KILL section built one after another (db_journal_put_kill).
#pragma once

#include <cstddef>
#include <cstring>

#include "engine/core/rt_var.h"
#include "engine/storage/journal/db_journal.h"

namespace kovra {

// Two copies of `size` bytes, the first from the field's start and the second ending at
// its end (they overlap when the field is shorter than both): a field of `size` to
// 2 * `size` bytes copied with no call.
template <size_t size>
inline void journal_copy_ends(unsigned char* p, const unsigned char* from, size_t n) {
  unsigned char head[size], tail[size];
  std::memcpy(head, from, size);
  std::memcpy(tail, from + n - size, size);
  std::memcpy(p, head, size);
  std::memcpy(p + n - size, tail, size);
}

// Most fields of a record (names, keys, short values) are a few bytes: copied inline.
[[gnu::always_inline]] inline unsigned char* journal_put_bytes(unsigned char* p, const void* bytes, size_t n) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  if (n > 32)
    std::memcpy(p, from, n);
  else if (n >= 16)
    journal_copy_ends<16>(p, from, n);
  else if (n >= 8)
    journal_copy_ends<8>(p, from, n);
  else if (n >= 4)
    journal_copy_ends<4>(p, from, n);
  else if (n != 0)
    p[0] = from[0], p[n / 2] = from[n / 2], p[n - 1] = from[n - 1];
  return p + n;
}

// Builds at `out` the record db_journal_write_kill makes for a removed value (kind 7),
// followed by four bytes of zero where its trailing length goes (its bytes as
// db_journal_kill_bytes gives them), and returns their end. The caller has checked the
// key's count and length. A value that follows the key's own bytes (an entry's) is
// copied with them at once. Inline: a KILL section builds one for each node it takes.
[[gnu::always_inline]] inline unsigned char* db_journal_put_kill(unsigned char* out, const JournalKillHeader& header, const JournalKillKey& key,
                                          const Value* removed) {
  const size_t value_bytes = rt_var_size(removed);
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
