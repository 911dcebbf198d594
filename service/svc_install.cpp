/*
 * Writes and removes the systemd unit file of the instance. The install reads the instance name,
 * builds the whole text, creates the file and has systemd reload; the first step that fails ends
 * it with a message. The uninstall finds the same path, asks for a stop, deletes the file and
 * reloads. Both derive the path from KOVRA_UNIT_DIR and the instance name, so these must be the
 * same for both. Success is judged by the file alone.
 */
#include "service/svc_install.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <vector>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_instance.h"
#include "platform/accounts.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace kovra {

namespace {

constexpr char kDefaultUnitDir[] = "/etc/systemd/system";
constexpr char kDescription[] = "Kovra server allows to run MUMPS programs.";
constexpr char kAccessDenied[] = "Failed to open service control manager, access denied.";
constexpr char kNoManager[] = "Failed to open service control manager.";
constexpr char kSystemctl[] = "/usr/bin/systemctl";
constexpr int64_t kSystemctlBoundMs = 10000;

// An empty variable counts as unset. A set one also turns off every systemctl call, even when it
// names the default folder.
const char* unit_dir_setting() {
  const char* dir = platform_env_get("KOVRA_UNIT_DIR");
  return dir && *dir ? dir : nullptr;
}

// systemd is told only about units in its own folder, and only where it exists; what it
// answers changes nothing for the unit file.
void systemctl(const std::vector<std::string>& args) {
  std::error_code ignored;
  if (unit_dir_setting() || !std::filesystem::exists(kSystemctl, ignored)) return;
  SpawnRequest request;
  request.program = kSystemctl;
  request.args = args;
  std::string error;
  const pid_t pid = platform_spawn(request, error);
  if (pid < 0) return;
  if (!platform_wait_child(pid, kSystemctlBoundMs).exited) {
    platform_kill(pid);
    // The killed child is waited for again so that it does not stay behind as a zombie.
    platform_wait_child(pid, -1);
  }
}

// The instance's name; false with the install's message when it cannot be read.
bool instance_name(std::string& name, std::string& message) {
  try {
    name = util_instance_name();
    return true;
  } catch (const exception& e) {
    message = std::string("Failed to start service: ") + e.what() + ".\n";
  } catch (const std::exception&) {
    message = "Failed to start service.\n";
  }
  return false;
}

// The instance "main" gets "kovra-main.service".
std::string unit_name(const std::string& instance) { return "kovra-" + instance + ".service"; }

std::string unit_dir() {
  const char* dir = unit_dir_setting();
  std::string folder = dir ? dir : kDefaultUnitDir;
  // The folder is not empty here, since an empty setting was replaced by the default, so back() is
  // valid. "/tmp/units" becomes "/tmp/units/".
  if (folder.back() != '/') folder += '/';
  return folder;
}

// A read-only file system counts as denied access too.
bool access_denied(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// A value in double quotes for a unit file: C escapes for backslash and quote, "%%" for
// a percent sign (a specifier otherwise) and, in command lines, "$$" for a dollar sign.
// False for a control character, which no unit line can carry.
bool quoted(const std::string& text, bool command, std::string& out) {
  // In a command line, a$b%c becomes "a$$b%%c" with its quotes; in an Environment value the dollar
  // sign stays single. After a false return `out` holds only a part.
  out.assign(1, '"');
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up, as in UTF-8 paths, would be negative where char is
    // signed and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && command) out += '$';
    out += c;
  }
  out += '"';
  return true;
}

// Every check comes before the first assignment to `text`, so a failure leaves it as it was.
bool unit_text(std::string& text, std::string& message) {
  const std::string folder = platform_install_folder();
  // The name is appended directly: the folder has to end with a slash.
  const std::string program = folder + "kvrsvc";
  std::error_code missing;
  if (!std::filesystem::is_regular_file(program, missing)) {
    message = "Failed to install service, program " + program + " not found.";
    return false;
  }
  std::string user, group;
  if (!platform_path_owner(folder, user, group)) {
    message = "Failed to install service, the owner of " + folder + " cannot be read.";
    return false;
  }
  std::string exec, home, run;
  // Copied from the installer's environment into the unit, because a service started by systemd
  // does not inherit that environment. A later change of the variable needs a new install to reach
  // the service.
  const char* run_dir = platform_env_get("KOVRA_RUN_DIR");
  const bool has_run = run_dir && *run_dir;
  if (!quoted(program, true, exec) || !quoted("KOVRA_HOME=" + folder, false, home) ||
      (has_run && !quoted(std::string("KOVRA_RUN_DIR=") + run_dir, false, run))) {
    message = "Failed to install service, a path holds a control character.";
    return false;
  }
  text = "[Unit]\n";
  text += std::string("Description=") + kDescription + "\n";
  text += "After=network.target\n\n";
  text += "[Service]\n";
  // With this type systemd counts the unit as started only when the main process reports that it
  // is ready.
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + exec + "\n";
  text += "User=" + user + "\n";
  text += "Group=" + group + "\n";
  text += "Environment=" + home + "\n";
  if (has_run) text += "Environment=" + run + "\n";
  // The service stops its engines and daemons in order: systemd signals only it.
  text += "KillMode=mixed\n";
  // After 120 seconds systemd kills what is left, so the ordered stop has to fit within that time.
  text += "TimeoutStopSec=120\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return true;
}

// Creates the file only when it is not there yet.
bool write_unit(const std::string& path, const std::string& text, std::string& message) {
  // "x" makes the check and the creation one step, so two installs at once cannot overwrite each
  // other's file.
  std::FILE* file = std::fopen(path.c_str(), "wx");
  if (!file) {
    // Saved at once, before another call can change errno.
    const int error = errno;
    message = error == EEXIST                       ? "Failed to install service, service already installed."
              : access_denied(error)                ? kAccessDenied
              : error == ENOENT || error == ENOTDIR ? kNoManager
                                                    : "Failed to install service.";
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose comes first in the test so that it runs even after a short write; it also flushes, so a
  // full disk may show only here. The partial file is removed, or the next install would find the
  // service already installed.
  if (std::fclose(file) != 0 || !written) {
    std::remove(path.c_str());
    message = "Failed to install service.";
    return false;
  }
  return true;
}

}  // namespace

bool svc_install(std::string& message) {
  std::string instance, text;
  if (!instance_name(instance, message)) return false;
  if (!unit_text(text, message)) return false;
  if (!write_unit(unit_dir() + unit_name(instance), text, message)) return false;
  systemctl({"daemon-reload"});
  return true;
}

bool svc_uninstall(std::string& message) {
  std::string instance;
  if (!instance_name(instance, message)) return false;
  const std::string path = unit_dir() + unit_name(instance);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    // With an error set, the file's presence is unknown, and the failure is reported below.
    if (!error) return true;  // not installed
  } else {
    // Asked while the unit file is still there. --no-block only queues the stop, so the service
    // may still be stopping when the uninstall returns.
    systemctl({"stop", "--no-block", unit_name(instance)});
    // False without an error means that the file vanished after the check above, which is as good
    // as removing it.
    if (std::filesystem::remove(path, error) || !error) {
      systemctl({"daemon-reload"});
      return true;
    }
  }
  message = access_denied(error.value()) ? kAccessDenied : "Failed to open service.";
  return false;
}

}  // namespace kovra
