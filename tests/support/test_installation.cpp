#include "tests/support/test_installation.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/storage/shared/db_shm.h"
#include "tests/support/process_state.h"

namespace kovra::test {

namespace {

// The suite's note of this process and its installation folder, read by the suite's
// leftover check.
void note_in_suite(const TestInstallation& t) {
  const std::string suite = KOVRA_TEST_SUITE_DIR;
  std::error_code ignored;
  std::filesystem::create_directories(suite, ignored);
  std::ofstream(suite + "/" + std::to_string(getpid())) << t.home.substr(0, t.home.size() - 1) << "\n";
}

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
  note_in_suite(t);
  return t;
}

TestInstallation& installation() {
  static TestInstallation t = make_installation();
  return t;
}

}  // namespace

const TestInstallation& test_installation() { return installation(); }

void test_installation_kill_processes() {
  for (std::vector<pid_t> pids; !(pids = installation_processes(installation().home)).empty(); usleep(10000))
    for (const pid_t pid : pids) kill(pid, SIGKILL);
}

void test_installation_remove() {
  const TestInstallation& t = installation();
  shm_remove_instance_objects(t.instance);
  std::error_code ignored;
  std::filesystem::remove_all(t.home, ignored);
}

void replace_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // A link there (a program of the build linked in) is replaced, never written through.
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void write_home_file(const std::string& name, const std::string& bytes) {
  replace_file(test_installation().home + name, bytes);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string log_text() { return read_file(test_installation().home + "kovra.log"); }

}  // namespace kovra::test
