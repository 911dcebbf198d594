// A private installation for one test process: its own KOVRA_HOME with a kovra.ini,
// an InstallName with the test prefix, a short KOVRA_RUN_DIR and KOVRA_UNIT_DIR.
#pragma once

#include <string>

namespace kovra::test {

inline constexpr char kTestInstancePrefix[] = "ktest";

struct TestInstallation {
  std::string home;       // ends with "/"
  std::string instance;
  std::string run_dir;
};

// Made once per process, before anything reads the environment; removed at exit
// with every shared object of its instance.
const TestInstallation& test_installation();
void test_installation_remove();
// Brings the installation back to what it was when made (its kovra.ini, an empty run
// folder, no shared object of its instance), between two tests of one process.
void test_installation_reset();

// Kills every process started from the installation folder and waits until none is
// left: the fail path of a test that hung.
void test_installation_kill_processes();

// Writes the file with the given bytes in place of what is there (its folder made when
// missing): a link to a program of the build is replaced, not followed.
void replace_file(const std::string& path, const std::string& bytes);
// The same below the installation folder (relative name).
void write_home_file(const std::string& name, const std::string& bytes);
std::string read_file(const std::string& path);
// The instance's log file, kovra.log of the installation folder.
std::string log_text();

}  // namespace kovra::test
