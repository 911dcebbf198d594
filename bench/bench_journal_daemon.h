// The build's journal daemon for a benchmark's scope, against the instance the bench
// holds: it drains the journal buffer into the journal file in a process of its own, as
// in a running instance, so that appenders wait for room only when the drain lags.
#pragma once

#include <sys/types.h>

#include <stdexcept>

#include "engine/storage/shared/db_event.h"
#include "tests/support/probe_runner.h"
#include "tests/support/waits.h"

namespace kovra {

class BenchJournalDaemon {
 public:
  explicit BenchJournalDaemon(const char* path) : pid_(test::start_program(path)) {
    if (pid_ < 0) throw std::runtime_error("kovrajd not started");
  }
  BenchJournalDaemon(const BenchJournalDaemon&) = delete;
  BenchJournalDaemon& operator=(const BenchJournalDaemon&) = delete;
  ~BenchJournalDaemon() { test::stop_program(pid_, ev_jd_exit, test::kHangMs); }

 private:
  pid_t pid_;
};

}  // namespace kovra
