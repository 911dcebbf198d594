// $VIEW's journal and statistics items under a real kvrsvc: the journal folder and file,
// a switch to a new file, journal files read back record by record (damaged positions
// and files refused), and the per-second rates while another engine sets globals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "tests/service/svc_fixture.h"

namespace kovra::test {
namespace {

using ViewServiceTest = SvcTest;

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

TEST_F(ViewServiceTest, GlobalsWrittenPerSecondWhileASetLoopRuns) {
  start();
  SpawnRequest request;
  request.program = svc_home() + "kovra";
  // A loop that never ends and never fills a batch of counts: its rate shows all the same.
  request.args = {"-x", "F I=1:1 S ^X(I)=I H .1"};
  std::string error;
  const pid_t engine = platform_spawn(request, error);
  ASSERT_GT(engine, 0) << error;
  EXPECT_TRUE(eventually([] { return std::atoi(engine_output("W $V(\"PERF\",2,7)").c_str()) > 0; }))
      << "no rate while the loop runs";
  platform_kill(engine);
  platform_wait_child(engine, -1);
  stop();
}

TEST_F(ViewServiceTest, JournalFilesSwitchedAndReadBack) {
  start();
  const std::string folder = engine_output("W $V(\"JRNL\",1)");
  EXPECT_EQ(folder, svc_home() + "journal/");
  const std::string first = engine_output("W $V(\"JRNL\",2)");
  ASSERT_EQ(first.substr(0, folder.size()), folder);
  EXPECT_EQ(engine_output("W $V(\"JRNL\",4," + in_quotes(first) + "),$V(\"JRNL\",4," + in_quotes(svc_home() + "kovra.ini") +
                          "),$V(\"JRNL\",4,$TR($J(\"\",260),\" \",\"x\"))"),
            "100");

  // The commit returns once its records are in the journal file; then the switch.
  EXPECT_EQ(engine_output("TS  K ^J S ^J(1)=\"a\" TC  W $V(\"JRNL\",3)"), "");
  std::string second;
  ASSERT_TRUE(eventually([&] { return (second = engine_output("W $V(\"JRNL\",2)")) != first; }));
  const std::string second_name = second.substr(folder.size());

  const std::string open = "S r=$V(\"JRNL\",6," + in_quotes(first) + ") ";
  // The header, then the walk back from the last record to the SET of ^J(1).
  EXPECT_EQ(engine_output(open + "S x=$V(\"JRNL\",8,\"h\") W $P(r,\",\"),\"|\",h(1),\"|\",h(3),\"|\",$D(h(5))"),
            "4096|1|" + second_name + "|0");
  const std::string walk = open +
                           "S p=$P(r,\",\",2) F  Q:p=\"\"  K v S n=$V(\"JRNL\",9,p,\"v(0)\"),q=p,p=$P(n,\",\") "
                           "Q:n=\",\"  I v(0,1)=11 W v(0,4),\"=\",v(0,5),\"@\",q Q";
  const std::string found = engine_output(walk);
  ASSERT_EQ(found.substr(0, 7), "^J(1)=a") << found;
  const std::string at = found.substr(8);
  // Inside a record, below the header, past the end: "," and nothing set.
  for (const std::string& position : {at + "+1", at + "+4", std::string("4095"), std::string("99999999999")})
    EXPECT_EQ(engine_output(open + "W $V(\"JRNL\",9," + position + ",\"v\"),$D(v)"), ",0") << position;
  EXPECT_EQ(engine_output("W $V(\"JRNL\",6," + in_quotes(svc_home() + "kovra.ini") + "),$V(\"JRNL\",9,4096,\"v\"),$D(v)"),
            ",,0");
  EXPECT_EQ(engine_output(open + "W $V(\"JRNL\",7),$V(\"JRNL\",9," + at + ",\"v\"),$D(v)"), ",0") << "closed";

  // A copy cut inside its last record: opened, that record refused.
  const std::string cut = svc_home() + "cut.jrn";
  std::filesystem::copy_file(first, cut, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 3);
  const std::string last = engine_output(open + "W $P(r,\",\",2)");
  const std::string cut_open = engine_output("W $V(\"JRNL\",6," + in_quotes(cut) + ")");
  EXPECT_EQ(cut_open.substr(0, 5), "4096,");
  EXPECT_NE(cut_open, "4096," + last);
  EXPECT_EQ(engine_output("S r=$V(\"JRNL\",6," + in_quotes(cut) + ") W $V(\"JRNL\",9," + last + ",\"v\"),$D(v)"), ",0");
  stop();
}

}  // namespace
}  // namespace kovra::test
