// Backup and restore: USER filled with about `mb` MB of nodes by an engine, then a full
// backup of it and a restore from that file, both in this process, against an instance
// held by another process with the real journal and write daemons. Prints the backup's
// and the restore's MB per second and how long the finish phase kept the others frozen.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/storage/backup/rt_backup.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/shared/db_event.h"
#include "engine/storage/shared/db_instance_create.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/runtime/session/rt_install_upcalls.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/instance_holder.h"
#include "tests/support/probe_runner.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_storage_instance.h"

namespace kovra {
namespace {

bool fill(long mb) {
  SpawnRequest request;
  request.program = KOVRA_ENGINE_PATH;
  // About 100 bytes a node: 10 000 nodes a MB.
  request.args = {"-x", "F i=1:1:" + std::to_string(mb * 10000) + " S ^B(i)=$J(i,80)"};
  std::string error;
  const pid_t pid = platform_spawn(request, error);
  return pid > 0 && platform_wait_child(pid, -1).success();
}

double seconds_since(int64_t start_ns) { return double(platform_monotonic_ns() - start_ns) / 1e9; }

int bench(long mb) {
  const test::TestInstallation& home = test::test_installation();
  test::write_home_file("kovra.ini", "[Server]\r\nInstallName=" + home.instance +
                                         "\r\nSpinTimeout=1\r\n[Process]\r\nNamespace=USER\r\n");
  test::StorageOptions options;
  options.pages = 1024;
  const test::InstanceHolder holder(options);
  const test::AttachedInstance attached;
  if (!attached.ok()) return 1;
  rt_job_table_open();
  db_instance_set_start_phase(start_phase_running);
  const pid_t jd = test::start_program(KOVRA_JD_PATH);
  const pid_t wd = test::start_program(KOVRA_WD_PATH);
  const pid_t ed = test::start_program(KOVRA_ED_PATH);
  while (std::atomic_ref<int32_t>(shm_server_block_held()->wd_replay_done).load() != 1) platform_sleep_ms(10);
  bool ok = fill(mb);
  const double size_mb = double(db_config_total_size(db_config_entry(0))) / double(kMbBytes);
  const std::string file = home.home + "bench.bak";

  int64_t frozen_at = 0, thawed_at = 0;
  int64_t start = platform_monotonic_ns();
  const std::string backup = rt_backup_run("FR", file, "USER", [&](std::string_view line) {
    if (line == "Start finish backup phase.") frozen_at = platform_monotonic_ns();
    if (line == "Backup done successfully.") thawed_at = platform_monotonic_ns();
  });
  const double backup_s = seconds_since(start);
  start = platform_monotonic_ns();
  const std::string restore = rt_restore_run("FS", file, nullptr);
  const double restore_s = seconds_since(start);
  ok = ok && backup.empty() && restore.empty();
  std::printf("database:  %8.1f MB\n", size_mb);
  std::printf("backup:    %8.1f MB/s  (%.3f s)\n", size_mb / backup_s, backup_s);
  std::printf("restore:   %8.1f MB/s  (%.3f s)\n", size_mb / restore_s, restore_s);
  std::printf("finish phase, frozen up to the file's end: %.3f ms\n", double(thawed_at - frozen_at) / 1e6);
  if (!ok) std::printf("failed: backup \"%s\", restore \"%s\"\n", backup.c_str(), restore.c_str());
  test::stop_program(ed, ev_ed_stop, 10000);
  test::stop_program(wd, ev_wd_stop, 10000);
  test::stop_program(jd, ev_jd_exit, 10000);
  rt_job_table_close();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  kovra::rt_install_upcalls();
  const long mb = argc > 1 ? std::atol(argv[1]) : 20;
  int rc = 1;
  try {
    rc = kovra::bench(mb);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  kovra::test::test_installation_remove();
  return rc;
}
