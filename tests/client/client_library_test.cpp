// The client library as a file and against the engine: it exports exactly its 17
// functions (and the Java bridge its 14 natives), and its lists agree with the engine's
// $LISTBUILD bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "client/kovrasc.h"
#include "tests/client/counted_strings.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/elf_symbols.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_installation.h"

namespace kovra::test {
namespace {

using namespace std::string_literals;

// The comparison is of whole sets, so an extra export fails it just as a missing one does. Adding
// a function, or leaving a helper visible, means changing this list too.
TEST(ClientLibrary, ExportsExactlyTheKvrFunctions) {
  const std::set<std::string> expected{
      "KVRCreateConnect", "KVRDestroyConnect", "KVRConnectOpen", "KVRConnectClose",  "KVRGetLastError", "KVRRead",
      "KVRWrite",         "KVRExecute",        "KVRExecuteOutput", "KVRKill",        "KVRSetOutput",    "KVRSetGroupRead",
      "KVRSetCallback",   "KVRListGet",        "KVRListSet",     "KVRListLength",    "KVRText"};
  EXPECT_EQ(elf_defined_dynamic_symbols(KOVRA_CLIENT_LIBRARY_PATH), expected);
}

TEST(ClientLibrary, JavaBridgeExportsExactlyItsNatives) {
  std::set<std::string> expected;
  // The three names not carried over from the list above are KVRSetOutput, KVRSetGroupRead and
  // KVRSetCallback, the calls that install a C function as a hook.
  for (const char* name : {"CreateConnect", "DestroyConnect", "ConnectOpen", "ConnectClose", "GetLastError", "Read",
                           "Write", "Execute", "ExecuteOutput", "Kill", "ListGet", "ListSet", "ListLength", "Text"})
    expected.insert("Java_kovra_kovrascj_KVR"s + name);
  EXPECT_EQ(elf_defined_dynamic_symbols(KOVRA_JAVA_BRIDGE_PATH), expected);
}

TEST_F(EngineTest, ClientListsAgreeWithTheEngine) {
  const struct {
    std::string line;
    int position;
    std::string text;
  } reads[] = {
      {"W $LB(3.14159265)", 1, "3.14159265"},
      {"W $LB(.5)", 1, "0.5"},
      {"W $LB(-2.5E-3)", 1, "-0.0025"},
      {"W $LB(-300)", 1, "-300"},
      {"W $LB(123456789012)", 1, "123456789012"},
      {"W $LB(\"a\",,\"b\")", 3, "b"},
  };
  // The engine encodes and the client decodes. An omitted argument still takes a position, so in
  // the last case "b" is element 3.
  for (const auto& c : reads) {
    const std::string bytes = x_output(c.line);
    auto out = counted("untouched");
    EXPECT_EQ(KVRListGet(counted(bytes).get(), c.position, out.get()), 1) << c.line;
    EXPECT_EQ(text(*out), c.text) << c.line;
  }

  // Setting position 3 of a one-element list must fill position 2 with the same placeholder byte
  // that the engine writes for an omitted argument.
  auto built = counted("");
  ASSERT_EQ(KVRListSet(built.get(), 1, counted("abc").get()), 1);
  ASSERT_EQ(KVRListSet(built.get(), 3, counted("x").get()), 1);
  EXPECT_EQ(text(*built), x_output("W $LB(\"abc\",,\"x\")"));
  // 300 bytes are too many for a one-byte element length, so this compares the long form of the
  // header. $J pads an empty string to 300 spaces and $TR turns each into a q.
  auto long_element = counted("");
  ASSERT_EQ(KVRListSet(long_element.get(), 1, counted(std::string(300, 'q')).get()), 1);
  EXPECT_EQ(text(*long_element), x_output("W $LB($TR($J(\"\",300),\" \",\"q\"))"));
}

// The scripted server as a program: it reads its script from a file, says its port, and
// prints the frames it received once the client has gone.
TEST(ClientLibrary, ScriptedServerProgram) {
  const std::string script_path = test_installation().home + "fake.script";
  write_home_file("fake.script", "# greeting, namespace switch, one read\nsend " + to_hex("<OK>:\0"s) + "\nframe\nsend " +
                                     to_hex("<OK>:\0"s) + "\nframe 2 1\nsend " + to_hex("<GO ON>:2\0hi<OK>:\0"s) + "\n");
  int out[2];
  // A stray copy of the write end in another process would keep the fgets loop below from reaching
  // end of file. Hence close-on-exec here, and the parent closes its own copy right after the
  // spawn.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  SpawnRequest request;
  request.program = KOVRA_FAKE_SERVER_PATH;
  request.args = {script_path};
  request.stdout_fd = out[1];
  std::string error;
  const pid_t pid = platform_spawn(request, error);
  ::close(out[1]);
  ASSERT_GT(pid, 0) << error;
  FILE* output = fdopen(out[0], "r");
  char line[256] = {};
  // This blocks until the program has printed its port, which the connect below needs.
  ASSERT_NE(fgets(line, sizeof line, output), nullptr);
  int port = 0;
  ASSERT_EQ(sscanf(line, "port %d", &port), 1) << line;

  KVRHANDLE handle = KVRCreateConnect("localhost", port, "USER");
  ASSERT_EQ(KVRConnectOpen(handle), 1);
  auto value = counted("");
  EXPECT_EQ(KVRRead(handle, counted("^G").get(), value.get()), 1);
  EXPECT_EQ(text(*value), "hi");
  // The destroy has to come before the loop that reads the frames: the program prints them only
  // once the client has gone, so the loop would otherwise wait for ever.
  KVRDestroyConnect(handle);

  std::string frames;
  while (fgets(line, sizeof line, output) != nullptr) frames += line;
  fclose(output);
  EXPECT_TRUE(platform_wait_child(pid, kHangMs).success());
  // The length in a frame is decimal text ended by a NUL: 9 for zn "USER", 2 for ^G. The literals
  // are split because "\02" would be read as one octal escape.
  EXPECT_EQ(frames, "frame " + to_hex("x\0" "9\0" "zn \"USER\""s) + "\nframe " + to_hex("r\0" "2\0" "^G"s) + "\n");

  std::vector<FakeStep> steps;
  int receive_buffer = 0;
  // A lone hex digit makes no whole byte. The error gives the line's number and its text.
  EXPECT_FALSE(parse_fake_script("send 0\n", steps, receive_buffer, error));
  EXPECT_EQ(error, "line 1: send 0");
  EXPECT_TRUE(parse_fake_script("receive_buffer 4096\npause 1\nclose\n", steps, receive_buffer, error));
  EXPECT_EQ(receive_buffer, 4096);
}

}  // namespace
}  // namespace kovra::test
