// An instance that serves the client protocol: kvrsvc runs the build's start-up script
// kovrasrv.x (KOVRA_SERVER_SCRIPT_PATH, given to the files that include this) with its
// listener on a free port of the test's choice.
#pragma once

#include <string>

#include "tests/client/server_script.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/loopback.h"

namespace kovra::test {

struct KvrsrvInstanceTest : SvcTest {
  uint16_t port = 0;

  // Starts the instance, its start-up script listening on a free port, with more
  // [Server] lines; it listens once a connection is taken and greeted.
  void serve(const std::string& server_lines = "") {
    SvcTest::SetUp();
    port = free_port();
    const std::string script = server_script_on(KOVRA_SERVER_SCRIPT_PATH, port);
    ASSERT_NE(script, "") << "not the build's start-up script: " << KOVRA_SERVER_SCRIPT_PATH;
    write_home_file("kovrasrv.x", script);
    svc_write_config("AutoStartScript=kovrasrv.x\r\n" + server_lines);
    start();
    Peer first;
    ASSERT_TRUE(eventually([&] { return (first = try_connect(port)).ok(); })) << log_text();
    EXPECT_EQ(first.receive(6), std::string("<OK>:\0", 6));
  }
};

}  // namespace kovra::test
