/*
 * Entry of the service program: without arguments it runs the instance until a stop is raised,
 * with switches it installs, uninstalls or controls it and returns an exit code. A run blocks the
 * stop signals, takes the liveness lock, starts the instance, waits, and stops it again. The
 * control commands find the service through its run folder, which follows from the instance name;
 * a start launches kvrsvc from the installation folder.
 */
#include "service/svc_main.h"

#include <cstdio>
#include <string>
#include <thread>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_server_config.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/signals.h"
#include "service/svc_install.h"
#include "service/svc_log.h"
#include "service/svc_main_args.h"
#include "service/svc_main_start.h"
#include "service/svc_state.h"

namespace kovra {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Only the status gives this; stopping an instance that is not running returns kExitOk.
constexpr int kExitNotRunning = 3;
constexpr int64_t kStartBoundMs = 120000;  // the write daemon's replay of a large flush included
constexpr int64_t kStopBoundMs = 30000;

// The instance's name, or false with the failure logged as the service's start failure.
bool instance_name(std::string& name, bool log) {
  // Everything thrown ends here, so callers need to test only the result. With `log` false the
  // failure goes to standard error alone.
  try {
    name = util_instance_name();
    return true;
  } catch (const mexception&) {
    if (log) svc_log("Failed to start service");
    std::fputs("Failed to determine Kovra instance name.\n", stderr);
  } catch (const std::exception& e) {
    if (log) svc_log("Failed to start service: %s", e.what());
    std::fprintf(stderr, "Failed to determine Kovra instance name: %s\n", e.what());
  } catch (...) {
    if (log) svc_log("Failed to start service");
    std::fputs("Failed to determine Kovra instance name.\n", stderr);
  }
  return false;
}

// A running instance of this name that another installation folder started is not
// this installation's to control: false, told on standard error with the folder that
// holds the name.
bool belongs_here() {
  try {
    // The attach serves only as a test and is closed at once. A false result, with nothing
    // attached, also counts as belonging here; only an exception refuses.
    if (shm_attach_server_block()) shm_server_block_close();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
}

bool run_folder(const std::string& name, std::string& folder) {
  std::string error;
  if (platform_run_folder(name, folder, error)) return true;
  std::fprintf(stderr, "Kovra server for %s: run folder: %s\n", name.c_str(), error.c_str());
  return false;
}

// The service itself: runs the instance until SIGTERM or SIGINT.
int run_service() {
  // Done before any thread starts: new threads inherit the signal mask, so a stop signal is left
  // for the thread that waits for it.
  platform_stop_signals_block();
  svc_stop_signal_renew();  // a run of the service starts with its stop not raised
  SvcInstance instance;
  if (!instance_name(instance.name, true)) return kExitFailed;
  if (!run_folder(instance.name, instance.run_folder)) {
    svc_log("Failed to start service: no run folder for %s", instance.name.c_str());
    return kExitFailed;
  }
  if (!platform_liveness_hold(instance.run_folder)) {
    svc_log("Failed to start service: the liveness lock cannot be taken in %s", instance.run_folder.c_str());
    return kExitFailed;
  }
  log_report_unwritable(shm_config_log_path());
  // Blocks until a signal comes: the service's own end sends one to end it.
  std::thread signals([] {
    // This thread runs before the instance starts, so a signal during a long start raises the stop
    // as well. A wait that returns 0 brought no signal and is repeated.
    while (!svc_stop_signal().raised())
      if (platform_stop_signal_wait(-1) != 0) svc_stop_signal().raise();
  });
  std::string reason;
  const SvcStart result = svc_start_instance(instance, reason);
  bool stopped_whole = true;
  // Only an instance that came up is waited for and stopped; busy and failed go straight to the
  // end.
  if (result == SvcStart::running) {
    svc_stop_signal().wait_for(-1);
    stopped_whole = svc_stop_instance(instance);
  }
  // Both are needed when no signal has come, as after a failed start: the flag ends the loop and
  // the signal wakes the wait. With the flag alone the thread would stay blocked and the join
  // would not return.
  svc_stop_signal().raise();
  platform_stop_signal_raise();
  signals.join();
  platform_liveness_forget(instance.run_folder, platform_process_id());
  // belongs_here() prints its own message when another folder holds the name, so only one of the
  // two appears.
  if (result == SvcStart::busy && belongs_here())
    std::fprintf(stderr, "Kovra server for %s is running already.\n", instance.name.c_str());
  if (result == SvcStart::failed)
    std::fprintf(stderr, "Kovra server for %s failed to start: %s\n", instance.name.c_str(), reason.c_str());
  // Success needs both an instance that came up and a stop that reported itself whole.
  return result == SvcStart::running && stopped_whole ? kExitOk : kExitFailed;
}

// Gives the exit code that matches `ok`, so a command can end with its message in one return.
int print(bool ok, const std::string& text) {
  std::fprintf(ok ? stdout : stderr, "%s\n", text.c_str());
  return ok ? kExitOk : kExitFailed;
}

int install(bool uninstall) {
  std::string name;
  // Not fatal here: svc_install() and svc_uninstall() read the name themselves and fail with their
  // own message.
  if (!instance_name(name, false)) name = "(unknown instance)";
  std::string message;
  if (uninstall) {
    const bool ok = svc_uninstall(message);
    return print(ok, ok ? "Kovra service for " + name + " uninstalled successfully."
                        : "Uninstallation of Kovra service for " + name + " failed.\n" + message);
  }
  const bool ok = svc_install(message);
  return print(ok, ok ? "Kovra service for " + name + " installed successfully."
                      : "Installation of Kovra service for " + name + " failed.\n" + message);
}

int status(const std::string& name, const std::string& folder) {
  const ServiceStatus s = platform_service_status(folder);
  // Indexed by the number of the ServiceState, so the words must keep the order of that enum, and
  // a new state needs a word here.
  const char* words[] = {"is not running", "is starting", "is running", "is stopping"};
  std::string text = "Kovra server for " + name + " " + words[int(s.state)];
  if (s.pid > 0) text += " (process " + std::to_string(s.pid) + ")";
  std::printf("%s.%s\n", text.c_str(), s.note.empty() ? "" : (" " + s.note).c_str());
  // Starting and stopping count as kExitOk too.
  return s.state == ServiceState::stopped ? kExitNotRunning : kExitOk;
}

int stop(const std::string& name, const std::string& folder) {
  if (platform_service_status(folder).state == ServiceState::stopped)
    return print(true, "Kovra server for " + name + " is not running.");
  std::string error, lost;
  const bool ok = platform_service_stop(folder, kStopBoundMs, error, lost);
  // The service has ended, yet lost data makes this a failure; a restart then does not go on to
  // its start.
  if (ok && !lost.empty())
    return print(false,
                 "Kovra server for " + name + " has been stopped, but data was lost: " + lost + "; see its log.");
  return print(ok, ok ? "Kovra server for " + name + " has been stopped."
                      : "Kovra server for " + name + " failed to stop: " + error + ".");
}

int start(const std::string& name, const std::string& folder) {
  if (platform_service_status(folder).state != ServiceState::stopped)
    return print(true, "Kovra server for " + name + " is running already.");
  // The service itself runs detached: what it would tell standard error is told here.
  log_report_unwritable(shm_config_log_path());
  std::string error, status;
  const bool ok = platform_service_start(platform_install_folder() + "kvrsvc", folder, kStartBoundMs, error, status);
  if (ok) {
    // Beyond "Running": what the start went on without (databases not mounted).
    const std::string running = "Running";
    // "Running; x not mounted" gives "x not mounted": the 7 letters of the word and the 2 of "; "
    // are cut off. A plain "Running" gives no notes.
    const std::string notes = status.starts_with(running + "; ") ? status.substr(running.size() + 2) : "";
    return print(true, "Kovra server for " + name + " has been started." + (notes.empty() ? "" : " " + notes));
  }
  const std::string failed = "Failed: ";
  // With the status "Failed: no memory", the error gets ": no memory" added.
  if (status.starts_with(failed)) error += ": " + status.substr(failed.size());
  return print(false, "Kovra server for " + name + " failed to start: " + error + "; see its log.");
}

// /stop and /start together restart the instance.
int control(const SvcArgs& args) {
  std::string name, folder;
  if (!instance_name(name, false) || !run_folder(name, folder)) return kExitFailed;
  // One check covers stop, start and status. It is skipped for a stopped service, which has no
  // running instance to protect.
  if (platform_service_status(folder).state != ServiceState::stopped && !belongs_here()) return kExitFailed;
  if (args.stop) {
    const int code = stop(name, folder);
    // A restart goes on only after a stop that returned kExitOk, which includes a service that was
    // not running.
    if (code != kExitOk || !args.start) return code;
  }
  if (args.start) return start(name, folder);
  // Reached only without /stop and /start: next to either of them, /status has no effect.
  return status(name, folder);
}

}  // namespace

int svc_main(int argc, char** argv) {
  // No arguments at all means being the service, which is how the unit's ExecStart calls it.
  if (argc < 2) return run_service();
  const SvcArgs args = svc_read_args(argc, argv);
  if (args.usage) {
    for (const std::string& word : args.unknown) std::fprintf(stderr, "Unknown switch %s\n", word.c_str());
    std::fputs(svc_usage_text().c_str(), stderr);
    return kExitUsage;
  }
  // Looked at before the control switches, which are ignored next to these. If both are set, the
  // install is done.
  if (args.install || args.uninstall) return install(!args.install);
  if (args.start || args.stop || args.status) return control(args);
  return kExitOk;  // "/silent" alone
}

}  // namespace kovra
