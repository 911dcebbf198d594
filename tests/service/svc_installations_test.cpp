// Two installation folders on one machine, each with the shipped kovra.ini, run by the
// real programs with their default run folders: each has an instance of its own, and
// one whose InstallName another folder's running instance holds is refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/files/db_struct.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/accounts.h"
#include "tests/support/probe_runner.h"
#include "tests/support/process_state.h"
#include "tests/support/test_installation.h"
#include "tests/support/waits.h"

namespace kovra::test {
namespace {

// Runs two installations side by side through their real programs and checks that they stay apart.
// make builds a folder with links, settings and databases, run starts one of its programs in a
// changed environment, and x has kovra execute one line. One test lets each folder derive its own
// instance name, the other gives both the same name and expects the second folder to be turned
// away. The lists made and names tell TearDown what to stop and remove, so a test fills names
// before it starts a program.
const char* const kPrograms[][2] = {{"kvrsvc", KOVRA_SVC_PATH},
                                    {"kovra", KOVRA_ENGINE_PATH},
                                    {"kovrajd", KOVRA_JD_PATH},
                                    {"kovrawd", KOVRA_WD_PATH},
                                    {"kovraed", KOVRA_ED_PATH}};

// The settings the build ships beside its programs.
std::string shipped(const char* name) {
  return read_file((std::filesystem::path(KOVRA_ENGINE_PATH).parent_path() / name).string());
}

struct Installation {
  std::string folder;     // as given to the programs, ends with "/"
  // The folder with its links resolved. Default instance names and the refusal text are built from
  // this form, so expected values must use it and not folder.
  std::string canonical;  // ends with "/"
};

struct Output {
  // Stays -1 for a program that did not exit by itself, which matches none of the codes the tests
  // expect.
  int code = -1;
  std::string out;
  std::string err;
};

// Installation folders under the test's own (so the suite's sweep finds their
// processes), with their instances' shared objects and run folders removed at the end.
struct InstallationsTest : testing::Test {
  Installation make(const std::string& name, const std::string& kovra_ini) {
    Installation i;
    i.folder = test_installation().home + "installations/" + name + "/";
    std::filesystem::create_directories(i.folder + "data");
    // canonical needs an existing path, so it comes after the folders are made.
    i.canonical = std::filesystem::canonical(i.folder).string() + "/";
    // Links give each folder program paths of its own while both run the same binaries.
    // create_symlink throws if the link exists, so a name can be made only once in a test.
    for (const auto& [program, path] : kPrograms) std::filesystem::create_symlink(path, i.folder + program);
    write_home_file("installations/" + name + "/kovra.ini", kovra_ini);
    write_home_file("installations/" + name + "/kovradb.ini", shipped("kovradb.ini"));
    for (const char* database : {"USER", "SYS"}) db_struct_create_file(i.folder + "data/" + database + ".kdb", 1, 0);
    made.push_back(i);
    return i;
  }

  // A program of the installation as a user runs it: its folder as KOVRA_HOME and the
  // run folder its instance name gives (no KOVRA_RUN_DIR).
  static Output run(const Installation& i, const std::string& program, const std::vector<std::string>& args) {
    // env reads its options first, then the assignments, then the program; the arguments added
    // below go to that program. The variable is dropped for the child alone, and the test process
    // keeps its own.
    std::vector<std::string> words = {"-u", "KOVRA_RUN_DIR", "KOVRA_HOME=" + i.folder, i.folder + program};
    words.insert(words.end(), args.begin(), args.end());
    const ProbeResult r = run_program("/usr/bin/env", words, 120000);
    EXPECT_TRUE(r.exit.exited) << program << " did not end";
    return Output{r.exit.exited ? r.exit.code : -1, r.out, r.err};
  }
  static std::string x(const Installation& i, const std::string& line) {
    // Every call is a new kovra process, so a global set in one call and read in a later one has
    // passed through the installation's data, not through process memory.
    const Output r = run(i, "kovra", {"-x", line});
    EXPECT_EQ(r.code, 0) << line << "\n" << r.out << r.err;
    return r.out;
  }

  // The order matters: the service is asked to stop, what is left is killed, and only then do the
  // shared objects and folders go, when no process should be using them.
  void TearDown() override {
    for (const Installation& i : made) {
      if (run(i, "kvrsvc", {"/status"}).code == 0) run(i, "kvrsvc", {"/stop"});
      // The result is the list taken before the kills, so a pass that had to kill something counts
      // as not done and the next one looks again.
      eventually([&] {
        const std::vector<pid_t> left = installation_processes(i.folder);
        for (const pid_t pid : left) kill(pid, SIGKILL);
        return left.empty();
      });
    }
    // The default place of run folders: user id 1000 and instance n give /tmp/kovra-1000/n.
    const std::string runs = "/tmp/kovra-" + std::to_string(geteuid()) + "/";
    // With an error code, a removal that fails does not throw out of TearDown.
    std::error_code ignored;
    for (const std::string& name : names) {
      shm_remove_instance_objects(name);
      std::filesystem::remove_all(runs + name, ignored);
    }
    std::filesystem::remove_all(test_installation().home + "installations", ignored);
  }

  std::vector<Installation> made;
  std::vector<std::string> names;  // the instances the test's programs may have made
};

TEST_F(InstallationsTest, ShippedSettingsGiveEachInstallationItsOwnInstance) {
  const std::string ini = shipped("kovra.ini");
  ASSERT_NE(ini.find(";InstallName="), std::string::npos) << "the shipped kovra.ini leaves InstallName unset";
  const Installation a = make("a", ini), b = make("b", ini);
  const std::string name_a = util_default_instance_name(platform_own_user_name(), a.canonical);
  const std::string name_b = util_default_instance_name(platform_own_user_name(), b.canonical);
  // Set before the first start, so that TearDown removes the objects even when an ASSERT ends the
  // test early.
  names = {name_a, name_b};
  ASSERT_NE(name_a, name_b);

  for (const auto& [i, name] : {std::pair{a, name_a}, std::pair{b, name_b}}) {
    const Output started = run(i, "kvrsvc", {"/start"});
    ASSERT_EQ(started.code, 0) << started.out << started.err << read_file(i.folder + "kovra.log");
    EXPECT_NE(started.out.find("Kovra server for " + name + " has been started."), std::string::npos) << started.out;
  }
  EXPECT_EQ(x(a, "S ^X=\"a\" W ^X"), "a");
  EXPECT_EQ(x(b, "S ^X=\"b\" W ^X"), "b");
  // Asked after b stored its own ^X; if the two shared their data, this would print b.
  EXPECT_EQ(x(a, "W ^X"), "a") << "each session reaches its own installation's data";

  const Output stopped = run(a, "kvrsvc", {"/stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("Kovra server for " + name_a + " has been stopped."), std::string::npos);
  // The code of /status tells the states apart: 3 for a stopped instance, 0 for a running one.
  EXPECT_EQ(run(a, "kvrsvc", {"/status"}).code, 3);
  EXPECT_EQ(run(b, "kvrsvc", {"/status"}).code, 0) << "stopping one stops only its own";
  EXPECT_EQ(x(b, "W ^X"), "b");

  EXPECT_EQ(run(b, "kvrsvc", {"/stop"}).code, 0);
  // Checked without waiting: /stop may return only after the processes have ended.
  EXPECT_EQ(installation_processes(a.folder), std::vector<pid_t>{});
  EXPECT_EQ(installation_processes(b.folder), std::vector<pid_t>{});
}

TEST_F(InstallationsTest, OneNameInTwoInstallationsIsRefusedNamingTheFolderThatHoldsIt) {
  // The test's prefix, so that the suite's sweep knows the objects too.
  const std::string name = test_installation().instance + "same";
  names = {name};
  const std::string ini = "[Server]\r\nInstallName=" + name + "\r\n" + shipped("kovra.ini");
  const Installation a = make("a", ini), b = make("b", ini);
  // The first folder must be running before the second tries, since a running instance is what
  // holds the name.
  const Output started = run(a, "kvrsvc", {"/start"});
  ASSERT_EQ(started.code, 0) << started.out << started.err << read_file(a.folder + "kovra.log");

  // The holder's folder is shown without its final slash: /t/a/ appears as /t/a, while the second
  // path keeps the slash, as in /t/b/kovra.ini.
  const std::string refusal = "Instance " + name + " belongs to the installation in " +
                              a.canonical.substr(0, a.canonical.size() - 1) +
                              "; give this installation another InstallName in " + b.canonical + "kovra.ini";
  // kvrsvc answers the refusal with exit code 1 and kovra with 2. The /stop row matters most,
  // because under the shared name it could reach the instance of the other folder.
  const struct {
    const char* program;
    std::vector<std::string> args;
    int code;
  } refused[] = {
      {"kvrsvc", {"/start"}, 1}, {"kvrsvc", {"/stop"}, 1},   {"kvrsvc", {"/status"}, 1},
      {"kvrsvc", {}, 1},         {"kovra", {"-x", "W 1"}, 2}, {"kovra", {"-x", "S ^B=1"}, 2},
  };
  for (const auto& c : refused) {
    std::string shown = c.program;
    for (const std::string& arg : c.args) shown += " " + arg;
    SCOPED_TRACE(shown);
    const Output r = run(b, c.program, c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    // The success messages contain "has been started" or "has been stopped", so these two words
    // must not appear in a refused run.
    EXPECT_EQ(r.out.find("has been"), std::string::npos) << r.out;
  }

  const Output status = run(a, "kvrsvc", {"/status"});
  EXPECT_EQ(status.code, 0) << "the first instance runs on: " << status.out << status.err;
  // $D gives 0 for a global without data: the refused S ^B=1 did not write into the first
  // installation.
  EXPECT_EQ(x(a, "W $D(^B)"), "0");
  EXPECT_EQ(run(a, "kvrsvc", {"/stop"}).code, 0);
  EXPECT_EQ(installation_processes(b.folder), std::vector<pid_t>{});
}

}  // namespace
}  // namespace kovra::test
