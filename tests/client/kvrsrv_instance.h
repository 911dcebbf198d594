// An instance that serves the client protocol: kvrsvc runs the build's start-up script
// kovrasrv.x (KOVRA_SERVER_SCRIPT_PATH, given to the files that include this) with its
// listener on a free port of the test's choice, ListenPort of section TCP.
#pragma once

#include <string>

#include "tests/service/svc_fixture.h"
#include "tests/support/loopback.h"

namespace kovra::test {

// Section TCP of kovra.ini with the listener's port and more lines.
inline std::string tcp_section(uint16_t port, const std::string& tcp_lines = "") {
  return "[TCP]\r\nListenPort=" + std::to_string(port) + "\r\n" + tcp_lines;
}

struct KvrsrvInstanceTest : SvcTest {
  uint16_t port = 0;

  // Starts the instance, its start-up script listening on a free port, with more
  // [Server] lines and lines of section TCP; it listens once a connection is taken and
  // greeted.
  void serve(const std::string& server_lines = "", const std::string& tcp_lines = "") {
    SvcTest::SetUp();
    port = free_port();
    write_home_file("kovrasrv.x", read_file(KOVRA_SERVER_SCRIPT_PATH));
    svc_write_config("AutoStartScript=kovrasrv.x\r\n" + server_lines, tcp_section(port, tcp_lines));
    start();
    Peer first;
    ASSERT_TRUE(eventually([&] { return (first = try_connect(port)).ok(); })) << log_text();
    EXPECT_EQ(first.receive(6), std::string("<OK>:\0", 6));
  }
};

}  // namespace kovra::test
