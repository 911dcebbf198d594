// The variable tests' interpreter fixture on a storage instance made in this process,
// so that M lines reach real global B-trees: with what the global tests look at besides
// the screen (journal records, counters, the database check).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/interp/kvr_routine_cache_store.h"
#include "engine/runtime/interp/kvr_routine_loader.h"
#include "tests/support/db_check.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_stat.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/journal_buffer.h"
#include "tests/support/memory_routine_store.h"
#include "tests/support/test_storage_instance.h"
#include "tests/support/value_helpers.h"

namespace kovra::test {

// An M line and what it leaves: its screen, or its failure.
struct LineCase {
  const char* line;
  const char* shown;
};

struct GlobalTest : VariablesTest {
  void SetUp() override {
    VariablesTest::SetUp();
    instance_ = std::make_unique<TestStorageInstance>(storage_options());
    set_current_namespace("USER");
  }
  void TearDown() override {
    VariablesTest::TearDown();
    instance_.reset();
  }

  // USER (the current namespace's), %SYS, TEMP, and SPARE for a database to unmount.
  virtual StorageOptions storage_options() const {
    StorageOptions options;
    options.databases = {{"USER"}, {"%SYS"}, {"TEMP"}, {"SPARE"}};
    options.pages = 256;
    return options;
  }

  void expect_screens(std::span<const LineCase> cases) {
    for (const LineCase& c : cases) {
      SCOPED_TRACE(c.line);
      EXPECT_EQ(screen(c.line), c.shown);
    }
  }
  void expect_failures(std::span<const LineCase> cases) {
    for (const LineCase& c : cases) {
      SCOPED_TRACE(c.line);
      EXPECT_EQ(failure(c.line), c.shown);
    }
  }

  static DatabaseEntry& database(const char* name) { return *db_config_find_database(name); }

  // Bytes of journal records in the shared buffer: a position to read kinds from.
  static uint32_t journal_end() {
    db_journal_buffer_open();
    return test::journal_used();
  }
  // The kinds of the records appended after `from`, padding (the unused rest of an
  // appender's chunk) skipped as every reader does.
  static std::vector<uint32_t> journal_kinds(uint32_t from) {
    const uint32_t used = journal_end();
    const JournalBuffer* buffer = db_journal_buffer();
    std::vector<uint32_t> kinds;
    for (uint32_t at = from; at < used;) {
      JournalRecord header;
      std::memcpy(&header, buffer->records + at, sizeof header);
      if (header.kind != jrn_padding) kinds.push_back(header.kind);
      at += header.length + kJournalFrameTrailer;
    }
    return kinds;
  }

  // The process holding mutex_cache, 0 when it is free: every access lets it go on
  // every way out.
  static int32_t cache_owner() { return std::atomic_ref<int32_t>(mutex_table_open()->slots[mutex_cache].owner).load(); }

  static int32_t counter(StatCounter c) { return stat_block_open()->accumulators[c]; }

 private:
  std::unique_ptr<TestStorageInstance> instance_;
};

// Routines loaded from ^rOBJ through the shared routine cache, as the engine program
// loads them.
struct CachedRoutinesTest : GlobalTest {
  void SetUp() override {
    GlobalTest::SetUp();
    kvr_routine_store_install(&kvr_routine_cache_store());
  }
  void TearDown() override {
    kvr_routine_store_install(&test::memory_routine_store());
    GlobalTest::TearDown();
  }
};

}  // namespace kovra::test
