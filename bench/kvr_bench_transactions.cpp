// Transactions: engines run `F i=1:1:n TS  S ^T($J,i)=i TC` each, first one engine, then
// four at once, against an instance held by another process with the real journal and
// write daemons. Every outermost TCOMMIT waits for a write flush (and so for the journal
// file), so this measures durable commits; concurrent commits share flushes. Prints
// transactions per second for each run.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_instance_create.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/files/db_write_flush.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/instance_holder.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"
#include "engine/runtime/session/rt_install_upcalls.h"

namespace kovra {
namespace {

pid_t start_engine(long count) {
  SpawnRequest request;
  request.program = KOVRA_ENGINE_PATH;
  request.args = {"-x", "F i=1:1:" + std::to_string(count) + " TS  S ^T($J,i)=i TC"};
  std::string error;
  const pid_t pid = platform_spawn(request, error);
  if (pid < 0) std::fprintf(stderr, "kovra not started: %s\n", error.c_str());
  return pid;
}

// Runs `engines` engines of `count` transactions each; false when one fails.
bool run(int engines, long count) {
  const uint32_t flushes_before = db_write_flush_counters().done;
  const int64_t start = platform_monotonic_ns();
  std::vector<pid_t> pids;
  for (int i = 0; i < engines; ++i) pids.push_back(start_engine(count));
  bool ok = true;
  for (const pid_t pid : pids) ok = pid > 0 && platform_wait_child(pid, -1).success() && ok;
  const double seconds = double(platform_monotonic_ns() - start) / 1e9;
  const long total = long(engines) * count;
  std::printf("transactions: %d process%s %10.0f/s  (%ld transactions, %u write flushes, %.3f s)\n", engines,
              engines == 1 ? " " : "es", double(total) / seconds, total, db_write_flush_counters().done - flushes_before,
              seconds);
  std::fflush(stdout);
  return ok;
}

int bench(long count) {
  const test::TestInstallation& home = test::test_installation();
  test::write_home_file("kovra.ini", "[Server]\r\nInstallName=" + home.instance +
                                         "\r\nSpinTimeout=1\r\n[Process]\r\nNamespace=USER\r\n");
  test::StorageOptions options;
  options.pages = 1024;
  const test::InstanceHolder holder(options);
  const test::AttachedInstance attached;
  if (!attached.ok()) return 1;
  db_instance_set_start_phase(start_phase_running);
  const pid_t jd = test::start_program(KOVRA_JD_PATH);
  const pid_t wd = test::start_program(KOVRA_WD_PATH);
  while (std::atomic_ref<int32_t>(shm_server_block_held()->wd_replay_done).load() != 1) platform_sleep_ms(10);
  const bool ok = run(1, count) && run(4, count);
  test::stop_program(wd, ev_wd_stop, 10000);
  test::stop_program(jd, ev_jd_exit, 10000);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  kovra::rt_install_upcalls();
  const long count = argc > 1 ? std::atol(argv[1]) : 500;
  int rc = 1;
  try {
    rc = kovra::bench(count);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  kovra::test::test_installation_remove();
  return rc;
}
