#include "service/svc_main_start.h"

#include "engine/core/rt_error.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_write_flush.h"
#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_instance_claim.h"
#include "engine/storage/shared/db_instance_create.h"
#include "engine/storage/shared/db_server_block.h"
#include "platform/file_io.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "service/svc_events.h"
#include "service/svc_log.h"
#include "service/svc_main_journal.h"
#include "service/svc_state.h"
#include "service/svc_progress.h"
#include "service/svc_statistics.h"
#include "service/svc_supervise.h"
#include "service/svc_telnet.h"
#include "service/svc_unwritten.h"
#include "service/wd_bij.h"

namespace kovra {

namespace {

constexpr int kInitAttempts = 10;
constexpr int64_t kSupervisorsStartMs = 30000;  // the write daemon's replay included
constexpr int64_t kEnginesStopMs = 2500;
constexpr int64_t kDaemonsStopMs = 4000;        // the write daemon's final flush has 2000 ms
constexpr int64_t kRunSliceMs = 200;

// Takes what the run has written to the pipe so far.
void drain(int fd, std::string& told) {
  char buffer[4096];
  std::size_t got = 0;
  while (platform_pipe_read(fd, buffer, sizeof buffer, got) == PipeIo::done) told.append(buffer, got);
}

// Waits for a maintenance run; a stop asked meanwhile ends it, and it counts as failed.
// With `told_fd`, what the run writes there goes into `told` as it comes.
ChildExit wait_run(pid_t pid, int told_fd = -1, std::string* told = nullptr) {
  for (;;) {
    const ChildExit exit = platform_wait_child(pid, kRunSliceMs);
    // After the wait: a run that has ended has written all it will.
    if (told_fd >= 0) drain(told_fd, *told);
    if (exit.exited) return exit;
    if (svc_stop_signal().raised()) {
      platform_kill(pid);
      platform_wait_child(pid, -1);
      return ChildExit{true, true, -1};
    }
  }
}

bool create_objects(SvcInstance& instance, std::string& reason) {
  try {
    instance.created = db_instance_create([&](std::string_view object) {
      if (object == "ServerBlock") svc_log("Kovra server for %s attempt to start.", instance.name.c_str());
    });
    return true;
  } catch (const mexception&) {
    svc_log("Kovra server initialization failed.");
    reason = "its shared objects could not be made";
  } catch (const std::exception& e) {
    svc_log("Kovra server initialization failed: %s", e.what());
    reason = e.what();
  }
  return false;
}

// The write daemon cannot run without its before-image file: a path it could not open
// (logged with the file named) fails the start now, not after the daemon's restarts.
bool bij_file_usable() {
  const int fd = wd_bij_open_file(shm_server_block_held()->bij_path);
  if (fd < 0) return false;
  platform_file_close(fd);
  return true;
}

// Every database it names can be served; what cannot fails the start, and what is not
// mounted is told with the start's report.
bool check_databases(std::string& reason, std::string& notes) {
  try {
    const DataFileReport report = db_config_check_files();
    for (const std::string& note : report.notes) notes += "; " + note;
    for (const std::string& failure : report.failures) reason += (reason.empty() ? "" : "; ") + failure;
    return report.failures.empty();
  } catch (const mexception&) {
    reason = "its databases could not be checked";
  } catch (const std::exception& e) {
    reason = e.what();
  }
  svc_log("The databases could not be checked: %s", reason.c_str());
  return false;
}

// The run tells on its standard output each database it made anew that held data (its
// log has the same lines): they go into `notes`, so that "kvrsvc /start" prints them.
bool run_init(const SvcInstance& instance, std::string& notes) {
  svc_log("Attempt to initialize databases of %s.", instance.name.c_str());
  PipeEnds told;
  if (!platform_pipe_open(told, PipeSide::read)) {
    svc_log("Failed to create initialization process of %s.", instance.name.c_str());
    return false;
  }
  pid_t pid = -1;
  for (int attempt = 0; attempt < kInitAttempts && pid < 0; ++attempt)
    pid = svc_spawn("kovra", {"-init"}, {{told.write_fd, 1}});
  platform_fd_close(told.write_fd);
  if (pid < 0) {
    platform_fd_close(told.read_fd);
    svc_log("Failed to create initialization process of %s.", instance.name.c_str());
    return false;
  }
  std::string lines;
  const bool ok = wait_run(pid, told.read_fd, &lines).success();
  platform_fd_close(told.read_fd);
  for (std::size_t at = 0; at < lines.size();) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    if (end > at) notes += "; " + lines.substr(at, end - at);
    at = end + 1;
  }
  return ok;
}

// The data files -init made are locked as the others were at the claim (logged when
// another instance holds one).
bool lock_made_files(std::string& reason) {
  try {
    db_instance_lock_made_data_files();
    return true;
  } catch (const std::exception& e) {
    reason = e.what();
  }
  return false;
}

// Its result is logged and does not fail the start. While it runs the write daemon's
// flushes leave the journal's flush records out.
bool run_rollback(const SvcInstance& instance) {
  svc_log("Attempt to rollback uncomplete transactions of %s.", instance.name.c_str());
  db_write_flush_set_unmarked(true);
  const pid_t pid = svc_spawn("kovra", {"-rollback"});
  if (pid < 0) {
    db_write_flush_set_unmarked(false);
    svc_log("Failed to create rollback process of %s.", instance.name.c_str());
    return false;
  }
  const ChildExit exit = wait_run(pid);
  db_write_flush_set_unmarked(false);
  if (!exit.success())
    svc_log("Rollback process of %s ended with %s %d.", instance.name.c_str(), exit.signaled ? "signal" : "exit code",
            exit.code);
  return true;
}

// Everything the start made but the shared objects, in the reverse order, each wait
// bounded.
void undo_threads(SvcInstance& instance) {
  // No session starts from now on; those that have begun are ended with the engines.
  db_instance_set_start_phase(start_phase_stopping);
  svc_stop_signal().raise();
  if (instance.telnet) svc_telnet_stop();
  instance.telnet = false;
  if (instance.events) svc_engines_terminate(kEnginesStopMs);
  if (instance.script_reaper.joinable()) {
    // Terminated with the engines; one that never registered is killed now.
    instance.script_kill.store(true);
    instance.script_reaper.join();
  }
  if (instance.supervisors) svc_supervisors_stop(kDaemonsStopMs);
  instance.supervisors = false;
  if (instance.statistics) {
    svc_progress_stop();
    svc_statistics_stop();
  }
  instance.statistics = false;
  if (instance.events) svc_events_stop();
  instance.events = false;
}

// The record goes first: once the instance lock is free another service may write its own.
void release_objects(SvcInstance& instance) {
  platform_service_forget(instance.run_folder);
  if (instance.created) db_instance_destroy();
  instance.created = false;
}

// The reason goes with the start's last report, so "kvrsvc /start" can print it.
void fail(SvcInstance& instance, const std::string& reason) {
  svc_log("Kovra server for %s failed to start.", instance.name.c_str());
  platform_service_notify("STATUS=Failed: " + reason);
  undo_threads(instance);
  release_objects(instance);
}

}  // namespace

SvcStart svc_start_instance(SvcInstance& instance, std::string& reason) {
  platform_service_notify("STATUS=Starting");
  if (!create_objects(instance, reason)) {
    fail(instance, reason);
    return SvcStart::failed;
  }
  if (!instance.created) return SvcStart::busy;
  platform_service_record(instance.run_folder, ServiceState::starting);
  db_instance_set_start_phase(start_phase_starting);
  svc_read_journal_id();
  instance.events = svc_events_start();
  bool ok = instance.events;
  if (!ok) reason = "its event socket could not be opened";
  std::string notes;
  if (ok && !(ok = run_init(instance, notes))) reason = "the initialization of its databases (kovra -init) failed";
  if (ok) ok = lock_made_files(reason);
  if (ok) ok = check_databases(reason, notes);
  if (ok && !(ok = bij_file_usable())) reason = "its before-image file could not be opened";
  if (ok && !(ok = instance.supervisors = svc_supervisors_start(kSupervisorsStartMs)))
    reason = "its daemons could not be started";
  if (ok) {
    svc_statistics_start();
    svc_progress_start();
    instance.statistics = true;
    if (!(ok = run_rollback(instance))) reason = "its rollback run could not be started";
  }
  if (ok && svc_stop_signal().raised()) reason = "a stop was asked while it started";
  if (!ok || svc_stop_signal().raised()) {
    fail(instance, reason);
    return SvcStart::failed;
  }
  // Sessions are admitted from here on: the telnet and script engines check the phase.
  db_instance_set_start_phase(start_phase_running);
  svc_start_sessions(instance);
  platform_service_record(instance.run_folder, ServiceState::running);
  platform_service_notify("READY=1\nSTATUS=Running" + notes);
  svc_log("Kovra server for %s has been started.", instance.name.c_str());
  return SvcStart::running;
}

bool svc_stop_instance(SvcInstance& instance) {
  platform_service_record(instance.run_folder, ServiceState::stopping);
  platform_service_notify("STOPPING=1\nSTATUS=Stopping");
  svc_log("Kovra server for %s attempt to stop.", instance.name.c_str());
  undo_threads(instance);
  // Every process of the instance has ended: what the shared memory still holds unwritten
  // is lost with it.
  const std::string lost = svc_unwritten_text();
  if (lost.empty()) {
    svc_log("Kovra server for %s stopped OK.", instance.name.c_str());
  } else {
    svc_log("Kovra server for %s stopped, but data was lost: %s.", instance.name.c_str(), lost.c_str());
    platform_service_notify("STATUS=Stopped, data lost: " + lost);
    platform_service_report_loss(instance.run_folder, lost);
  }
  release_objects(instance);
  return lost.empty();
}

}  // namespace kovra
