// kovra_served_instance start|stop FOLDER: a real instance serving the client protocol,
// for tests in other processes (the Java bridge's), started by one run and stopped by
// another (CTest's setup and cleanup fixtures).
// "start" first ends what an earlier run left in FOLDER, then makes the installation
// FOLDER/home (the build's programs linked in, a small instance named after the folder,
// the build's kovrasrv.x listening on a free port as its start-up script), starts it with
// kvrsvc, waits until the listener greets a connection and writes the port to FOLDER/port.
// "stop" stops it with kvrsvc, kills what is still running of it and removes its shared
// objects and the installation. Exit code 0, or 1 with the reason and the instance's log
// on standard error (2 for a wrong command line).
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_shm.h"
#include "tests/client/server_script.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/loopback.h"

namespace kovra::test {
namespace {

using namespace std::string_literals;

struct ServedInstance {
  std::string folder;  // each ends with "/"
  std::string home;
  std::string instance;
};

ServedInstance served_in(const std::string& folder) {
  ServedInstance s;
  s.folder = std::filesystem::absolute(folder).lexically_normal().string();
  if (!s.folder.ends_with('/')) s.folder += '/';
  s.home = s.folder + "home/";
  s.instance = util_default_instance_name("java", s.home);
  return s;
}

int failed(const ServedInstance& s, const std::string& why) {
  std::cerr << "kovra_served_instance: " << why << "\nlog " << s.home << "kovra.log:\n"
            << read_file(s.home + "kovra.log");
  return 1;
}

// Stops the instance of an installation that is there; true when nothing had to be
// killed. The installation goes either way.
bool stop_quietly(const ServedInstance& s, std::string& why) {
  if (!std::filesystem::exists(s.home + "kovra.ini")) return true;
  const ProbeResult r = run_program(s.home + "kvrsvc", {"/stop"});
  bool clean = r.exit.success();
  if (!clean) why = "kvrsvc /stop: " + r.out + r.err;
  for (std::vector<pid_t> left; !(left = installation_processes(s.home)).empty(); usleep(10000)) {
    if (clean) why = std::to_string(left.size()) + " processes of the instance were left running";
    clean = false;
    for (const pid_t pid : left) kill(pid, SIGKILL);
  }
  shm_remove_instance_objects(s.instance);
  return clean;
}

int start(const ServedInstance& s) {
  std::string why;
  stop_quietly(s, why);
  std::error_code ignored;
  std::filesystem::remove_all(s.home, ignored);
  std::filesystem::remove(s.folder + "port", ignored);
  std::filesystem::create_directories(s.home);

  const uint16_t port = free_port();
  const std::string script = server_script_on(KOVRA_SERVER_SCRIPT_PATH, port);
  if (script.empty()) return failed(s, "not the build's start-up script: "s + KOVRA_SERVER_SCRIPT_PATH);
  replace_file(s.home + "kovrasrv.x", script);
  svc_install_programs(s.home);
  svc_write_config_in(s.home, s.instance, "AutoStartScript=kovrasrv.x\r\n");

  const ProbeResult r = run_program(s.home + "kvrsvc", {"/start"});
  if (!r.exit.success()) return failed(s, "kvrsvc /start: " + r.out + r.err);
  // Listening once a connection is taken and greeted.
  const bool greeted = eventually([&] {
    const Peer first = try_connect(port);
    return first.ok() && first.receive(6) == "<OK>:\0"s;
  });
  if (!greeted) return failed(s, "nothing greets on port " + std::to_string(port));
  replace_file(s.folder + "port", std::to_string(port) + "\n");
  return 0;
}

int stop(const ServedInstance& s) {
  std::string why;
  const bool clean = stop_quietly(s, why);
  const int result = clean ? 0 : failed(s, why);
  std::error_code ignored;
  std::filesystem::remove_all(s.home, ignored);
  std::filesystem::remove(s.folder + "port", ignored);
  return result;
}

}  // namespace
}  // namespace kovra::test

int main(int argc, char** argv) {
  using namespace kovra::test;
  const std::string verb = argc == 3 ? argv[1] : "";
  if (verb != "start" && verb != "stop") {
    std::cerr << "usage: kovra_served_instance start|stop FOLDER\n";
    return 2;
  }
  const ServedInstance s = served_in(argv[2]);
  // Every program of the instance finds its installation through this.
  setenv("KOVRA_HOME", s.home.c_str(), 1);
  return verb == "start" ? start(s) : stop(s);
}
