// TKvrConnect against the real server end of the client protocol: kvrsvc runs the start-up
// script kovrasrv.x made by the build, listening on a port of the test's choice.
#include <gtest/gtest.h>

#include <string>

#include "tests/client/kvrsrv_instance.h"
#include "webgateway/wa_kvrconnect.h"

namespace kovra::test {
namespace {

using namespace std::string_literals;

struct KvrConnectServerEndTest : KvrsrvInstanceTest {
  TKvrConnect connection;

  void SetUp() override {
    // The server has to be listening before the connection is aimed at it. SetActive comes last
    // because address and port cannot be changed on an active connection.
    serve();
    connection.SetServerAddress("127.0.0.1");
    connection.SetServerPort(port);
    connection.SetNameSpace("USER");
    connection.SetActive(true);
    ASSERT_TRUE(connection.Active());
  }
};

TEST_F(KvrConnectServerEndTest, RequestsReachTheServer) {
  EXPECT_EQ(connection.Read("1+2"), "3");
  EXPECT_EQ(connection.Read("$ZNSPACE"), "USER") << "the greeting leaves the default namespace";

  const std::string binary = "a\0b"s;
  connection.Write("^KWA(\"x\")", binary);
  EXPECT_EQ(connection.Read("^KWA(\"x\")"), binary);
  // The length of 3 is counted by the server, so it proves that the zero byte was stored and not
  // merely echoed back.
  EXPECT_EQ(connection.Read("$L(^KWA(\"x\"))"), "3");

  connection.Execute("S ^KWA(\"y\")=$G(^KWA(\"x\"))_\"!\"");
  EXPECT_EQ(connection.Read("^KWA(\"y\")"), binary + "!");
  connection.Kill("^KWA");
  // $D gives 0 only when the node has neither a value nor descendants, so the one Kill removed
  // both "x" and "y".
  EXPECT_EQ(connection.Read("$D(^KWA)"), "0");
}

TEST_F(KvrConnectServerEndTest, ServerErrorIsRaisedOrReported) {
  try {
    // The error handler has not been changed yet, so the server's error arrives as an exception.
    connection.Read("1/0");
    ADD_FAILURE() << "no error raised";
  } catch (const EMConnectError& error) {
    EXPECT_EQ(error.code(), ceServerError);
    EXPECT_NE(std::string(error.what()).find("<DIVIDE>"), std::string::npos) << error.what();
  }
  EXPECT_NE(connection.Read("$ZERROR").find("<DIVIDE>"), std::string::npos) << "$ZERROR stays for the error page";
  EXPECT_EQ(connection.Read("1"), "1") << "the connection goes on";

  // Starting at -1 tells "no event came" apart from a reported code. In event mode the failed Read
  // returns an empty string, and the next request works as usual.
  int reported = -1;
  connection.SetErrorHandler(TErrorHandler::htEvent);
  connection.OnConnectError = [&](TKvrConnect&, TConnectError code) { reported = int(code); };
  EXPECT_EQ(connection.Read("1/0"), "");
  EXPECT_EQ(reported, int(ceServerError));
  EXPECT_EQ(connection.Read("2"), "2");
}

}  // namespace
}  // namespace kovra::test
