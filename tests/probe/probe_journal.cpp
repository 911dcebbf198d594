// Probe commands for the journal buffer: another engine process of a test storage
// instance appending records.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/rt_var.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_mutex.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/probe/probe_commands.h"
#include "tests/support/journal_writes.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {

namespace {

// journal-append <count> <value bytes>: writes `count` jrn_set_new records of ^J(i) in
// namespace USER for i = 1 to count, each value the decimal i padded with '.' to the
// given size, then prints "done".
int journal_append(const char* count, const char* size) {
  if (!test::storage_attach()) {
    std::fprintf(stderr, "no instance\n");
    return 3;
  }
  const StringStackMark mark;
  RefRecord& ref = *rt_var_ref(rt_var_push_ref());
  ref.ref_kind = rk_global;
  ref.nspace = rt_var_push_cstr("USER");
  ref.name = rt_var_push_cstr("J");
  ref.count = 1;
  const size_t bytes = size_t(std::atoi(size));
  for (int i = 1; i <= std::atoi(count); ++i) {
    const StringStackMark each;
    std::string text = std::to_string(i);
    if (text.size() < bytes) text.append(bytes - text.size(), '.');
    ref.subscripts[0] = rt_var_push_int(i);
    db_journal_write_set_new(test::journal_reference(ref), rt_var_push_bytes(text.size(), text.data()));
  }
  mutex_table_close();
  std::printf("done\n");
  return 0;
}

// journal-claim <part|whole|chunk-idle|chunk-sealing>: takes the space of one record as
// an appender does (a slot counted among those claimed, its claim, then the space word)
// and dies there, killed by the test: it copies the first 30 bytes of the record, or all
// of it with its trailing length, but never closes the claim. The chunk forms claim 60
// bytes more, copy the whole record and leave the chunk open with the record as its
// fill, the slot idle, or sealing as a sealer that ended in the middle leaves it. The
// record: 40 bytes, kind 11, this process's id, transaction 0, a body of 20 'x'. Prints
// "claimed" and waits for its end.
int journal_claim(const std::string& how) {
  if (!test::storage_attach() || !db_journal_buffer_open()) {
    std::fprintf(stderr, "no instance\n");
    return 3;
  }
  const uint32_t pid = uint32_t(platform_process_id());
  constexpr uint32_t kLength = 40;
  unsigned char record[kLength];
  const JournalRecord header{kLength, jrn_set_new, pid, 0};
  std::memcpy(record, &header, sizeof header);
  std::memset(record + kJournalHeaderSize, 'x', kLength - kJournalHeaderSize);
  JournalControl* control = db_journal_control();
  JournalAppender* slot = nullptr;
  for (JournalAppender& a : control->appenders) {
    int32_t free = 0;
    if (std::atomic_ref<int32_t>(a.pid).compare_exchange_strong(free, int32_t(pid))) {
      slot = &a;
      break;
    }
  }
  if (!slot) return 4;
  const uint32_t count = uint32_t(slot - control->appenders) + 1;
  std::atomic_ref<uint32_t> slots(control->slots);
  for (uint32_t seen = slots.load(); seen < count && !slots.compare_exchange_weak(seen, count);) {
  }
  const bool chunk = how.rfind("chunk-", 0) == 0;
  constexpr uint32_t kChunkRest = 60;
  const uint32_t claim = kLength + kJournalFrameTrailer + (chunk ? kChunkRest : 0);
  // Copying into its claim, as an appender is while the claim is open.
  std::atomic_ref<uint32_t>(slot->state).store(appender_busy);
  constexpr uint64_t kHeld = 1ull << 63;
  std::atomic_ref<uint64_t> space(control->space);
  uint64_t w = space.load();
  for (;;) {
    if (w & kHeld) {
      w = space.load();
      continue;
    }
    std::atomic_ref<uint32_t>(slot->start).store(uint32_t(w));
    std::atomic_ref<uint32_t>(slot->length).store(claim);
    if (space.compare_exchange_weak(w, w + claim)) break;
  }
  // The records run past the struct's declared array: address them from the buffer's start.
  unsigned char* at =
      reinterpret_cast<unsigned char*>(db_journal_buffer()) + offsetof(JournalBuffer, records) + uint32_t(w);
  if (how == "whole" || chunk) {
    std::memcpy(at, record, kLength);
    std::memcpy(at + kLength, &kLength, sizeof kLength);
    if (chunk) {
      std::atomic_ref<uint32_t>(slot->fill).store(kLength + kJournalFrameTrailer);
      std::atomic_ref<uint32_t>(slot->state).store(how == "chunk-sealing" ? appender_sealing : appender_idle);
    }
  } else {
    std::memcpy(at, record, 30);
  }
  std::printf("claimed\n");
  std::fflush(stdout);
  for (;;) platform_sleep_ms(100);
}

// journal-hold: takes mutex_journal and holds the journal buffer's space, prints "held"
// and waits, holding both, to be killed.
int journal_hold() {
  if (!test::storage_attach()) {
    std::fprintf(stderr, "no instance\n");
    return 3;
  }
  mutex_acquire(mutex_journal);
  static JournalHold* hold = new JournalHold;
  std::printf("held %d\n", hold != nullptr);
  std::fflush(stdout);
  for (;;) platform_sleep_ms(100);
}

}  // namespace

int probe_journal_command(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "journal-append" && argc == 4) return journal_append(argv[2], argv[3]);
  if (command == "journal-claim" && argc == 3) return journal_claim(argv[2]);
  if (command == "journal-hold" && argc == 2) return journal_hold();
  return kProbeUnknownCommand;
}

}  // namespace kovra
