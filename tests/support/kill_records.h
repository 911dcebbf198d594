// The records a KILL section appends as one run (db_journal_write_framed) read back node
// by node, for a test that observes a KILL's nodes through its per-node observer: each
// record must be a whole kind 7 record of the section's global, followed by the four
// zero bytes where the append writes its trailing length.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/core/rt_var.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_record_body.h"

namespace kovra::test {

using KillObserver = void (*)(const JournalGlobal& global, const unsigned char* key, int count, const Value* removed);

template <KillObserver observe>
void read_kill_records(const unsigned char* records, size_t bytes) {
  const StringStackMark mark;
  for (size_t at = 0; at < bytes;) {
    const unsigned char* record = records + at;
    uint32_t length = 0, kind = 0;
    std::memcpy(&length, record, sizeof length);
    std::memcpy(&kind, record + 4, sizeof kind);
    ASSERT_GE(length, kJournalHeaderSize);
    ASSERT_LE(at + length + kJournalFrameTrailer, bytes);
    uint32_t trailer = 1;
    std::memcpy(&trailer, record + length, sizeof trailer);
    ASSERT_EQ(trailer, 0u) << "the trailing length is the append's to write";
    ASSERT_EQ(kind, uint32_t(jrn_kill_node));
    BodyReader body(record + kJournalHeaderSize, record + length);
    std::string_view nspace, name;
    uint8_t count = 0;
    const unsigned char* key = nullptr;
    const Value* value = nullptr;
    ASSERT_TRUE(body.counted(nspace) && body.counted(name) && body.u8(count) && body.key(count, key) &&
                body.value(value) && body.done());
    JournalGlobal global;
    global.length = uint32_t(4 + nspace.size() + name.size());
    std::memcpy(global.bytes, record + kJournalHeaderSize, global.length);
    observe(global, key, count, value);
    at += length + kJournalFrameTrailer;
  }
}

}  // namespace kovra::test
