// The route the README gives a user, followed as written: scripts/install-instance puts the
// build into an empty instance folder as scripts/run does, the shipped kovra.ini gets
// AutoStartScript=kovrasrv.x, kvrsvc /start starts the instance with the server end of the
// client protocol, the client examples (client/examples) are built against the instance
// folder with the README's commands and run against it, and so is the example $ZDLL
// library (engine/runtime/zdll/example).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/client/server_script.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/loopback.h"

namespace kovra::test {
namespace {

using namespace std::string_literals;

// A shell command line run in the source tree with $KOVRA naming the instance folder; its
// output (both handles) once it exited 0.
ProbeResult shell(const std::string& home, const std::string& line) {
  return run_program("/bin/sh", {"-c", "cd '" KOVRA_SOURCE_DIR "' && KOVRA='" + home + "' && " + line});
}

// The instance folder starts empty: no test set-up, the install script fills it.
struct ReadmeRouteTest : SvcTest {
  void SetUp() override {}
};

// The line of the shipped kovra.ini, given in place of its old text.
void set_ini_line(const std::string& path, const std::string& old_line, const std::string& new_line) {
  std::string ini = read_file(path);
  const std::size_t at = ini.find("\n" + old_line + "\n");
  ASSERT_NE(at, std::string::npos) << old_line << " is not a line of " << path << ":\n" << ini;
  ini.replace(at + 1, old_line.size(), new_line);
  replace_file(path, ini);
}

TEST_F(ReadmeRouteTest, TheInstalledInstanceServesTheClientExamples) {
  const std::string home = svc_home();
  std::filesystem::remove(home + "kovra.ini");
  const ProbeResult installed = run_program(KOVRA_SOURCE_DIR "/scripts/install-instance", {KOVRA_BIN_DIR, home});
  ASSERT_TRUE(installed.exit.success()) << installed.out << installed.err;

  // The shipped kovra.ini as the README has it changed; the test's instance name keeps
  // the suite's leftover check in charge of it.
  set_ini_line(home + "kovra.ini", "AutoStartScript=", "AutoStartScript=kovrasrv.x");
  set_ini_line(home + "kovra.ini", ";InstallName=KOVRA", "InstallName=" + svc_instance());
  // The listener on a free port of the test's, not the shipped 5000 another instance may hold.
  const uint16_t port = free_port();
  const std::string script = server_script_on(home + "kovrasrv.x", port);
  ASSERT_NE(script, "") << "kovrasrv.x is not the build's start-up script";
  replace_file(home + "kovrasrv.x", script);
  start();
  ASSERT_TRUE(eventually([&] {
    const Peer first = try_connect(port);
    return first.ok() && first.receive(6) == "<OK>:\0"s;
  })) << "nothing greets on port "
      << port << "\n"
      << log_text();

  const std::string work = home + "examples/";
  std::filesystem::create_directories(work);
  const std::string address = " 127.0.0.1 " + std::to_string(port) + " USER";
  const std::string expected = "Hello, world\n1 4 9 \n";
#ifdef KOVRA_SANITIZED
  // The library is built with the sanitizers, whose runtime a program must link first.
  const std::string c_flags = " -fsanitize=address,undefined";
  const std::string java = "env LD_PRELOAD=" KOVRA_SANITIZER_PRELOAD
                           " ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1 " KOVRA_JAVA_PATH;
#else
  const std::string c_flags;
  const std::string java = KOVRA_JAVA_PATH;
#endif

  // C: the README's compile line, then the program.
  ProbeResult r =
      shell(home, "cc client/examples/hello.c -I\"$KOVRA\" -L\"$KOVRA\" -Wl,-rpath,\"$KOVRA\" -lkovrasc -o '" + work +
                      "hello'" + c_flags);
  ASSERT_TRUE(r.exit.success()) << r.out << r.err;
  r = run_program(work + "hello", {"127.0.0.1", std::to_string(port), "USER"});
  EXPECT_TRUE(r.exit.success()) << r.out << r.err << "\nlog:\n" << log_text();
  EXPECT_EQ(r.out, expected);

  // Java: the example lives in a package of its own and imports kovra.kovrascj.
  r = shell(home, KOVRA_JAVAC_PATH " -Xlint:all -Werror -cp \"$KOVRA/kovrascj.jar\" -d '" + work +
                      "classes' client/examples/Hello.java");
  ASSERT_TRUE(r.exit.success()) << r.out << r.err;
  r = shell(home, java + " -Djava.library.path=\"$KOVRA\" -cp \"$KOVRA/kovrascj.jar:" + work +
                      "classes\" example.Hello" + address);
  EXPECT_TRUE(r.exit.success()) << r.out << r.err << "\nlog:\n" << log_text();
  EXPECT_EQ(r.out, expected);

  // Both removed what they set.
  EXPECT_EQ(engine_output("W $D(^Hello)"), "0");

  // A $ZDLL library built as the README says, into the instance folder, called by M code.
  r = shell(home, "cc -shared -fPIC -I\"$KOVRA\" engine/runtime/zdll/example/zhello.c -o \"$KOVRA/zhello.so\"");
  ASSERT_TRUE(r.exit.success()) << r.out << r.err;
  EXPECT_EQ(engine_output("W $ZDLL(\"CALL\",\"zhello\",\"Hello\",\"world\")"), "Hello, world");
  stop();
}

}  // namespace
}  // namespace kovra::test
