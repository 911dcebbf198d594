/*
 * Connects the controller's service and clock interfaces to the platform calls. Looking, starting
 * and stopping each resolve the instance's run folder first and fail with that error when it
 * cannot be had. Run items become child processes whose ids are kept under a mutex until a later
 * poll or run collects them.
 */
#include "tools/admin/ti_service.h"

#include <utility>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/service_control.h"

namespace kovra {

// Joined without a separator, so the folder must end with one: "/opt/kovra/" gives
// "/opt/kovra/kvrsvc".
std::string ti_service_program(const std::string& install_folder) { return install_folder + "kvrsvc"; }

TiPlatformService::TiPlatformService(std::string instance, std::string install_folder)
    : instance_(std::move(instance)), install_folder_(std::move(install_folder)) {}

bool TiPlatformService::run_folder(std::string& folder, std::string& error) const {
  return platform_run_folder(instance_, folder, error);
}

bool TiPlatformService::running(std::string& error) {
  // Done on each poll, so that ended run items do not stay as zombies until another one is
  // started.
  reap_children();
  std::string folder;
  if (!run_folder(folder, error)) return false;
  const ServiceState state = platform_service_status(folder).state;
  return state == ServiceState::running || state == ServiceState::stopping;
}

bool TiPlatformService::start(std::string& error) {
  std::string folder;
  if (!run_folder(folder, error)) return false;
  std::string status;
  if (platform_service_start(ti_service_program(install_folder_), folder, kTiStartBoundMs, error, status))
    return true;
  if (!status.empty()) error += ": " + status;
  return false;
}

bool TiPlatformService::request_stop(std::string& error) {
  std::string folder;
  return run_folder(folder, error) && platform_service_request_stop(folder, error);
}

void TiPlatformService::run(const std::string& command) {
  reap_children();
  const std::vector<std::string> arguments = ti_split_command(command);
  // A command that is empty or only blanks has no program, and arguments[0] below needs one.
  if (arguments.empty()) return;
  SpawnRequest request;
  request.program = arguments[0];
  request.args.assign(arguments.begin() + 1, arguments.end());
  request.search_path = true;
  request.new_session = true;
  std::string error;
  const pid_t pid = platform_spawn(request, error);
  if (pid <= 0) return;
  const std::lock_guard<std::mutex> hold(children_mutex_);
  children_.push_back(pid);
}

void TiPlatformService::reap_children() {
  const std::lock_guard<std::mutex> hold(children_mutex_);
  // An id is dropped once its exit is seen: the system may give the number to another process, so
  // it must not be waited for again.
  std::erase_if(children_, [](pid_t pid) { return platform_reap_child(pid).exited; });
}

int64_t TiSystemClock::now_ms() { return platform_monotonic_ms(); }

void TiSystemClock::sleep_ms(int64_t ms) { platform_sleep_ms(ms); }

}  // namespace kovra
