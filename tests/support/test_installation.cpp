#include "tests/support/test_installation.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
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

// What a new installation holds: its kovra.ini and its run folder.
void furnish(const TestInstallation& t) {
  std::filesystem::create_directory(t.run_dir);
  std::filesystem::permissions(t.run_dir, std::filesystem::perms::owner_all);
  std::ofstream(t.home + "kovra.ini") << "[Server]\r\nInstallName=" << t.instance << "\r\n";
}

// Removes what the folder holds except the given files (and the folders on their way).
void remove_all_but(const std::filesystem::path& folder, const std::set<std::filesystem::path>& kept) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (kept.contains(entry.path())) continue;
    std::error_code ignored;
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
      remove_all_but(entry.path(), kept);
      std::filesystem::remove(entry.path(), ignored);  // stays when it still holds a kept file
    } else {
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

TestInstallation make_installation() {
  char home_template[] = "/tmp/kvt-XXXXXX";
  if (!mkdtemp(home_template)) throw std::runtime_error("mkdtemp failed");
  TestInstallation t;
  t.home = std::string(home_template) + "/";
  t.instance = std::string(kTestInstancePrefix) + std::to_string(getpid());
  t.run_dir = t.home + "run";
  furnish(t);
  setenv("KOVRA_HOME", t.home.c_str(), 1);
  setenv("KOVRA_RUN_DIR", t.run_dir.c_str(), 1);
  setenv("KOVRA_UNIT_DIR", (t.home + "units").c_str(), 1);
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

void test_installation_reset() {
  const TestInstallation& t = installation();
  shm_remove_instance_objects(t.instance);
  // Files this process keeps open stay (the lock files of the log and of the instance's
  // mutexes): a new file of the same name would not exclude the programs of the next test
  // from this process.
  std::set<std::filesystem::path> open;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    open.insert(std::filesystem::read_symlink(fd.path(), gone));
  }
  remove_all_but(std::filesystem::path(t.home), open);
  furnish(t);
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
