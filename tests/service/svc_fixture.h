// Whole-program tests of the service: the real kvrsvc, kovra and daemons, linked into the
// test's own installation folder (KOVRA_HOME), on a small instance of the test's name.
// The service finds its children there, and they find kovra.ini there.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/files/db_struct.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/shared_memory.h"
#include "tests/support/probe_runner.h"
#include "tests/support/process_state.h"
#include "tests/support/test_installation.h"
#include "tests/support/waits.h"

namespace kovra::test {

inline const char* const kSvcPrograms[][2] = {
    {"kvrsvc", KOVRA_SVC_PATH}, {"kovra", KOVRA_ENGINE_PATH}, {"kovrajd", KOVRA_JD_PATH},
    {"kovrawd", KOVRA_WD_PATH}, {"kovraed", KOVRA_ED_PATH}};

inline std::string svc_home() { return test_installation().home; }
inline std::string svc_instance() { return test_installation().instance; }

// Links the build's programs into the installation folder, replacing what is there.
inline void svc_install_programs(const std::string& home = svc_home()) {
  for (const auto& [name, path] : kSvcPrograms) {
    std::filesystem::remove(home + name);
    std::filesystem::create_symlink(path, home + name);
  }
}

// Puts an executable shell script in place of one of the programs: `body` runs with the
// program's arguments; "$REAL" names the build's program it stands in for.
inline void svc_replace_program(const std::string& name, const std::string& body) {
  std::string real;
  for (const auto& [n, path] : kSvcPrograms)
    if (name == n) real = path;
  const std::string path = svc_home() + name;
  std::filesystem::remove(path);
  write_home_file(name, "#!/bin/sh\nREAL='" + real + "'\n" + body + "\n");
  chmod(path.c_str(), 0700);
}

// kovra.ini of a small instance named `instance` in the installation folder `home`
// (section Server, Process and Journal lines added as given) and kovradb.ini with USER
// and %SYS (their data files made here once, so a restart keeps them) and TEMP (made new
// by every -init, not journalled).
inline void svc_write_config_in(const std::string& home, const std::string& instance,
                                const std::string& server_lines = "", const std::string& more_sections = "") {
  replace_file(home + "kovra.ini", "[Server]\r\nInstallName=" + instance +
                                       "\r\nProcessLimit=16\r\nSpinTimeout=1\r\n" + server_lines +
                                       "[Process]\r\nNamespace=USER\r\nDBCacheSize=4194304\r\n"
                                       "[Journal]\r\nJournalDir=journal\r\n" +
                                       more_sections);
  replace_file(home + "kovradb.ini",
               "[USER]\r\nROOT=data/USER.kdb\r\n[%SYS]\r\nROOT=data/SYS.kdb\r\n"
               "[TEMP]\r\nROOT=data/TEMP.kdb\r\nAutoCreate=1\r\nJournal=0\r\n");
  std::filesystem::create_directories(home + "data");
  for (const char* name : {"USER", "SYS"}) {
    const std::string path = home + "data/" + name + ".kdb";
    if (!std::filesystem::exists(path)) db_struct_create_file(path, 1, 0);
  }
}

// The same for the test's own installation and instance.
inline void svc_write_config(const std::string& server_lines = "", const std::string& more_sections = "") {
  svc_write_config_in(svc_home(), svc_instance(), server_lines, more_sections);
}

// Runs kvrsvc with the switches to its end (at most `timeout_ms`); `out` holds what it
// printed on both handles.
struct SvcRun {
  ChildExit exit;
  std::string out;
};
inline SvcRun svc_command(const std::vector<std::string>& args, int64_t timeout_ms = kHangMs) {
  const ProbeResult r = run_program(svc_home() + "kvrsvc", args, timeout_ms);
  return SvcRun{r.exit, r.out + r.err};
}

inline ServiceStatus svc_status() { return platform_service_status(test_installation().run_dir); }

// Every process of this test's installation but the test itself.
inline std::vector<pid_t> svc_instance_processes() { return installation_processes(svc_home()); }

// Each process given as "pid program (state)", for a failure to name what stayed.
inline std::string svc_describe(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) {
    std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    text += std::to_string(pid) + " " + command + "(" + process_state(pid) + ")\n";
  }
  return text;
}

// The names under /dev/shm that belong to this test's instance.
inline std::vector<std::string> svc_shm_objects() {
  const std::string instance = svc_instance();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename();
    // The instance name, then the end or a non-digit: test1 must not claim test12's objects.
    for (std::size_t at = name.find(instance); at != std::string::npos; at = name.find(instance, at + 1)) {
      const std::size_t end = at + instance.size();
      if (end == name.size() || !std::isdigit(static_cast<unsigned char>(name[end]))) {
        names.push_back(name);
        break;
      }
    }
  }
  return names;
}

// SIGKILL to the service first (so that nothing is restarted), then to the rest, until
// no process of the installation is left.
inline void svc_kill_all() {
  if (const pid_t service = svc_status().pid; service > 0) kill(service, SIGKILL);
  // A dying process leaves the list (its environment is gone) before the kernel drops its
  // locks: wait for the instance lock and the service's hold of its shared memory too.
  eventually([] {
    for (const pid_t pid : svc_instance_processes()) kill(pid, SIGKILL);
    pid_t owner = 0;
    return svc_instance_processes().empty() && svc_status().state == ServiceState::stopped &&
           !platform_shm_owned(("/KVRsh-" + svc_instance()).c_str(), owner);
  });
}

// A power cut: every process of the installation stopped at one instant (SIGSTOP, the
// service first so that nothing is restarted), then all of them killed.
inline void svc_power_cut() {
  if (const pid_t service = svc_status().pid; service > 0) kill(service, SIGSTOP);
  for (const pid_t pid : svc_instance_processes()) kill(pid, SIGSTOP);
  svc_kill_all();
}

// One test instance served by kvrsvc. TearDown stops it (and kills what a failed test
// left), so the next test and the suite's leak check find nothing.
struct SvcTest : testing::Test {
  void SetUp() override {
    svc_install_programs();
    svc_write_config();
  }
  void TearDown() override {
    if (svc_status().state != ServiceState::stopped) svc_command({"/stop"});
    svc_kill_all();
    for (const std::string& name : svc_shm_objects()) std::filesystem::remove("/dev/shm/" + name);
  }

  // "kvrsvc /start", which must succeed.
  static void start() {
    const SvcRun r = svc_command({"/start"});
    ASSERT_TRUE(r.exit.success()) << r.out << "\nlog:\n" << log_text();
  }
  // "kvrsvc /stop", which must succeed and leave nothing running or mapped (how long it
  // takes is the machine's load: no bound here).
  static void stop() {
    const SvcRun r = svc_command({"/stop"});
    EXPECT_TRUE(r.exit.success()) << r.out << "\nlog:\n" << log_text();
    // The service is gone only once every process it started or ended is gone.
    EXPECT_EQ(svc_describe(svc_instance_processes()), "") << "log:\n" << log_text();
    EXPECT_EQ(svc_shm_objects(), std::vector<std::string>{});
  }
  // kovra -x with the line; its output (both handles) once it exited 0.
  static std::string engine_output(const std::string& line) {
    const ProbeResult r = run_program(svc_home() + "kovra", {"-x", line}, 120000);
    EXPECT_TRUE(r.exit.success()) << line << ": exit " << r.exit.code << "\n" << r.out << r.err;
    return r.out + r.err;
  }
};

}  // namespace kovra::test
