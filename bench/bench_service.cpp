/*
 * Builds a throwaway installation in a temporary folder, runs the real service in it and takes it
 * down again. Making it links the programs into the folder and writes edited copies of the
 * settings; start and stop then go through the installation's own kvrsvc. The programs find their
 * installation through this process's environment, which is one state shared by all installations,
 * so each command points it at the right one first. The full cycle is make, prepare, start,
 * measure, stop and remove, and removal also cleans up after a failure in the steps before the
 * start.
 */
#include "bench/bench_service.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "engine/storage/shared/db_shm.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "tests/support/probe_runner.h"
#include "tests/support/process_state.h"
#include "tests/support/test_installation.h"

namespace kovra::bench {

namespace {

// Each pair is the name a program has in the installation, and also in a caller's programs folder,
// and the path of the build's own copy.
constexpr const char* kPrograms[][2] = {{"kvrsvc", KOVRA_SVC_PATH},
                                        {"kovra", KOVRA_ENGINE_PATH},
                                        {"kovrajd", KOVRA_JD_PATH},
                                        {"kovrawd", KOVRA_WD_PATH},
                                        {"kovraed", KOVRA_ED_PATH}};

// Bound of the wait for the killed processes of a failed stop to be gone.
constexpr int64_t kKilledGoneMs = 60000;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

using LineEdit = std::function<std::string(const std::string&)>;

// A settings file, each line passed through `edit` (which may add lines after it).
std::string edited_settings(const std::string& path, const LineEdit& edit) {
  std::istringstream in(test::read_file(path));
  if (in.str().empty()) throw std::runtime_error("no settings file " + path);
  std::string text, line;
  while (std::getline(in, line)) text += edit(line);
  return text;
}

// The benchmark's own name, also where the settings leave the line commented out.
LineEdit own_instance_name(const BenchService& service) {
  // Holds the service by reference, so the edit must not outlive it, and the instance name must be
  // set before the first line is edited.
  return [&service](const std::string& line) {
    const bool name_line = line.starts_with("InstallName=") || line.starts_with(";InstallName=");
    return (name_line ? "InstallName=" + service.instance : line) + "\n";
  };
}

// The first start makes every database's data file, as the first start of a user's
// instance does; USER unjournalled when asked.
LineEdit created_at_start(bool user_journal) {
  // The section is state carried from line to line: a ROOT= line counts as USER's only when the
  // last line starting with a bracket was [USER]. There, without a journal, the ROOT= line is
  // followed by AutoCreate=1 and Journal=0; in other sections by AutoCreate=1 alone.
  return [user_journal, section = std::string()](const std::string& line) mutable {
    if (line.starts_with("[")) section = line;
    if (!line.starts_with("ROOT=")) return line + "\n";
    return line + "\nAutoCreate=1\n" + (section == "[USER]" && !user_journal ? "Journal=0\n" : "");
  };
}

std::string log_tail(const BenchService& service) {
  const std::string log = test::read_file(service.home + "kovra.log");
  // Only the last 4000 bytes, so that a long log does not bury the message it is added to.
  return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

bool service_command(const BenchService& service, const char* command, int64_t limit_ms, std::string& failure) {
  // Entered anew for each command, since another installation made in this process meanwhile would
  // have left the environment pointing at itself.
  bench_service_enter(service);
  const test::ProbeResult r = test::run_program(service.home + "kvrsvc", {command}, limit_ms);
  if (r.exit.success()) return true;
  failure = std::string("kvrsvc ") + command +
            (r.exit.exited ? " failed (exit " + std::to_string(r.exit.code) + ")"
                           : " did not end within " + std::to_string(limit_ms / 1000) + " s") +
            ":\n" + r.out + r.err + "end of the log:\n" + log_tail(service);
  return false;
}

}  // namespace

void bench_service_make(BenchService& service, const BenchServiceOptions& options) {
  char home_template[] = "/tmp/kvb-XXXXXX";
  // mkdtemp fills in the X's of the array itself, so the name can be used only after it succeeded.
  // Until then home stays empty, which tells bench_service_remove that there is nothing to remove.
  if (!mkdtemp(home_template)) throw std::runtime_error("cannot make a folder in /tmp");
  service.home = std::string(home_template) + "/";
  // The process id keeps benchmarks running side by side apart; the tag does the same for several
  // installations of one process.
  service.instance = std::string(kBenchInstancePrefix) + std::to_string(getpid()) + options.tag;
  service.run_dir = service.home + "run";
  std::filesystem::create_directory(service.run_dir);
  std::filesystem::permissions(service.run_dir, std::filesystem::perms::owner_all);
  bench_service_enter(service);
  const std::string& folder = options.programs_folder;
  for (const auto& [name, path] : kPrograms)
    std::filesystem::create_symlink(folder.empty() ? std::string(path) : folder + "/" + name, service.home + name);
  const std::string settings = (folder.empty() ? std::string(KOVRA_DEFAULTS_DIR) : folder) + "/";
  write_file(service.home + "kovra.ini", edited_settings(settings + "kovra.ini", own_instance_name(service)));
  write_file(service.home + "kovradb.ini",
             edited_settings(settings + "kovradb.ini", created_at_start(options.user_journal)));
}

void bench_service_enter(const BenchService& service) {
  setenv("KOVRA_HOME", service.home.c_str(), 1);
  setenv("KOVRA_RUN_DIR", service.run_dir.c_str(), 1);
  setenv("KOVRA_UNIT_DIR", (service.home + "units").c_str(), 1);
}

// Belongs between bench_service_make, which writes the kovra.ini edited here, and the start;
// bench_service_run's prepare step is that place.
void bench_service_serve_on(const BenchService& service, const std::string& script_path, uint16_t port,
                            const std::string& allowed_users) {
  write_file(service.home + "kovrasrv.x", test::read_file(script_path));
  std::string settings = test::read_file(service.home + "kovra.ini");
  const auto replace_line = [&settings](const std::string& line, const std::string& by) {
    // The newlines on both sides make it match a whole line: ListenPort=5000 is not found inside
    // ;ListenPort=5000 or ListenPort=50001. The replacement begins one past the first newline and
    // leaves both in place.
    const std::size_t at = settings.find("\n" + line + "\n");
    if (at == std::string::npos) throw std::runtime_error("no line " + line + " in kovra.ini");
    settings.replace(at + 1, line.size(), by);
  };
  replace_line("AutoStartScript=", "AutoStartScript=kovrasrv.x");
  replace_line("ListenPort=5000", "ListenPort=" + std::to_string(port));
  replace_line("AllowedUsers=", "AllowedUsers=" + allowed_users);
  write_file(service.home + "kovra.ini", settings);
}

bool bench_service_start(const BenchService& service, int64_t limit_ms, std::string& failure) {
  return service_command(service, "/start", limit_ms, failure);
}

bool bench_service_stop(const BenchService& service, int64_t limit_ms, std::string& failure) {
  // A successful /stop is not enough: a process still running from the installation makes the stop
  // a failure too.
  if (!service_command(service, "/stop", limit_ms, failure)) return false;
  const std::vector<pid_t> left = bench_service_processes(service);
  if (left.empty()) return true;
  failure = "kvrsvc /stop left " + std::to_string(left.size()) + " processes running";
  return false;
}

std::vector<pid_t> bench_service_processes(const BenchService& service) {
  return test::installation_processes(service.home);
}

void bench_service_remove(const BenchService& service) {
  // An empty home means the folder was never made; going on would search for processes and delete
  // files under an empty path.
  if (service.home.empty()) return;
  // The service first, so that it restarts nothing.
  if (const pid_t pid = platform_service_status(service.run_dir).pid; pid > 0) platform_kill(pid);
  // The list is taken afresh in each round, so a process that appeared after the last look is
  // killed in the next one. The wait ends when a round finds none left.
  const bool gone = platform_poll_wait(kKilledGoneMs, 10, [&] {
    const std::vector<pid_t> left = bench_service_processes(service);
    for (const pid_t pid : left) platform_kill(pid);
    return left.empty();
  }, nullptr);
  if (!gone) std::fprintf(stderr, "processes of %s still there after SIGKILL\n", service.home.c_str());
  // The shared objects are removed by instance name, separately from the folder, and after the
  // wait for the processes that may use them.
  shm_remove_instance_objects(service.instance);
  // The error code form of remove_all reports failure without throwing, so a leftover file does
  // not end the clean-up with an exception.
  std::error_code ignored;
  std::filesystem::remove_all(service.home, ignored);
}

int bench_service_run(const std::string& name, const std::function<void(const BenchService&)>& prepare,
                      const std::function<int(const BenchService&)>& measure) {
  constexpr int64_t kStartLimitMs = 180000;
  constexpr int64_t kStopLimitMs = 300000;
  BenchService service;
  try {
    bench_service_make(service);
    if (prepare) prepare(service);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    // Works on a half-made installation too, because bench_service_make fills in the service's
    // fields as it goes.
    bench_service_remove(service);
    return 1;
  }
  int rc = 1;
  std::string failure;
  if (!bench_service_start(service, kStartLimitMs, failure)) {
    std::fprintf(stderr, "%s: the instance did not start: %s\n", name.c_str(), failure.c_str());
  } else {
    rc = measure(service);
    // A failed stop turns even a good measurement into exit code 1; what still runs is then killed
    // by the removal below.
    if (!bench_service_stop(service, kStopLimitMs, failure)) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), failure.c_str());
      rc = 1;
    }
  }
  bench_service_remove(service);
  return rc;
}

}  // namespace kovra::bench
