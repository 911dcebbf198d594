// An instance that serves the client protocol: kvrsvc runs the build's start-up script
// kovrasrv.x (KOVRA_SERVER_SCRIPT_PATH, given to the files that include this) with its
// listener on a free port of the test's choice.
#pragma once

#include <string>

#include "tests/service/svc_fixture.h"
#include "tests/support/loopback.h"

namespace kovra::test {

// The build's start-up script with the listener on `port` in place of the default one.
inline std::string kvrsrv_script_on(uint16_t port) {
  std::string script = read_file(KOVRA_SERVER_SCRIPT_PATH);
  const std::string listen = "D LISTEN^%KVRSRV(5000)\n";
  EXPECT_TRUE(script.ends_with(listen)) << script;
  script.replace(script.size() - listen.size(), listen.size(), "D LISTEN^%KVRSRV(" + std::to_string(port) + ")\n");
  return script;
}

struct KvrsrvInstanceTest : SvcTest {
  uint16_t port = 0;

  // Starts the instance, its start-up script listening on a free port, with more
  // [Server] lines; it listens once a connection is taken and greeted.
  void serve(const std::string& server_lines = "") {
    SvcTest::SetUp();
    port = free_port();
    write_home_file("kovrasrv.x", kvrsrv_script_on(port));
    svc_write_config("AutoStartScript=kovrasrv.x\r\n" + server_lines);
    start();
    Peer first;
    ASSERT_TRUE(eventually([&] { return (first = try_connect(port)).ok(); })) << log_text();
    EXPECT_EQ(first.receive(6), std::string("<OK>:\0", 6));
  }
};

}  // namespace kovra::test
