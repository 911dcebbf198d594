#include "tests/support/test_installation.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/storage/shared/db_shm.h"

namespace kovra::test {

namespace {

TestInstallation make_installation() {
  char home_template[] = "/tmp/kvt-XXXXXX";
  if (!mkdtemp(home_template)) throw std::runtime_error("mkdtemp failed");
  TestInstallation t;
  t.home = std::string(home_template) + "/";
  t.instance = std::string(kTestInstancePrefix) + std::to_string(getpid());
  t.run_dir = t.home + "run";
  std::filesystem::create_directory(t.run_dir);
  std::filesystem::permissions(t.run_dir, std::filesystem::perms::owner_all);
  setenv("KOVRA_HOME", t.home.c_str(), 1);
  setenv("KOVRA_RUN_DIR", t.run_dir.c_str(), 1);
  setenv("KOVRA_UNIT_DIR", (t.home + "units").c_str(), 1);
  std::ofstream(t.home + "kovra.ini") << "[Server]\r\nInstallName=" << t.instance << "\r\n";
  return t;
}

TestInstallation& installation() {
  static TestInstallation t = make_installation();
  return t;
}

}  // namespace

const TestInstallation& test_installation() { return installation(); }

std::vector<pid_t> test_installation_processes() {
  const std::string mark = "KOVRA_HOME=" + installation().home;
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = pid_t(std::stol(name));
    if (pid == getpid()) continue;
    const std::string environment = read_file(entry.path().string() + "/environ");
    std::string::size_type at = 0;
    for (std::string::size_type end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1) {
      if (environment.compare(at, end - at, mark) != 0) continue;
      pids.push_back(pid);
      break;
    }
  }
  return pids;
}

void test_installation_kill_processes() {
  for (std::vector<pid_t> pids; !(pids = test_installation_processes()).empty(); usleep(10000))
    for (const pid_t pid : pids) kill(pid, SIGKILL);
}

void test_installation_remove() {
  const TestInstallation& t = installation();
  shm_remove_instance_objects(t.instance);
  std::error_code ignored;
  std::filesystem::remove_all(t.home, ignored);
}

void write_home_file(const std::string& name, const std::string& bytes) {
  const std::string path = test_installation().home + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string log_text() { return read_file(test_installation().home + "kovra.log"); }

}  // namespace kovra::test
