// The printer device run by the real program on a test instance: printing to an output
// file (OUTPUTFILE), which needs no print server, and through a private print server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/engine/line_cases.h"
#include "tests/support/print_server.h"

namespace kovra::test {
namespace {

using PrinterTest = EngineTest;

TEST_F(PrinterTest, OutputFileGetsTheDocument) {
  const std::string path = test_installation().home + "printed.txt";
  const std::string open = "S f=\"" + path + "\" O \"|PRN|\":(";
  struct Case {
    std::string line;
    std::string printed;
  };
  const Case cases[] = {
      {open + "/OUTPUTFILE=f) U \"|PRN|\" W \"x\",!,?5,\"y\" C \"|PRN|\"", "x\r\n     y"},
      {open + "/MODE=\"B\":/OUTPUTFILE=f) U \"|PRN|\" W \"x\",!,?5,\"y\" C \"|PRN|\"", "x\n     y"},
      {open + "/OUTPUTFILE=f) U \"|PRN|\" W \"abcde\",?20,\"|\" C \"|PRN|\"", "abcde" + std::string(15, ' ') + "|"},
      {open + "/MODE=\"B\":/OUTPUTFILE=f) U \"|PRN|\" W \"ab\",?3,\"|\" C \"|PRN|\"", "ab   |"},
      {open + "/OUTPUTFILE=f) U \"|PRN|\" W \"a\",#,*98,*-1 C \"|PRN|\"", "a\fb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x_output(c.line), "") << c.line;
    EXPECT_EQ(read_file(path), c.printed) << c.line;
  }
  EXPECT_EQ(x_output(behind_trap("U 0 W $EC", open + "/OUTPUTFILE=f) U \"|PRN|\" R x")), ",ZREAD,");
  EXPECT_EQ(x_output(behind_trap("U 0 W $EC", open + "/OUTPUTFILE=f) U \"|PRN|\" R *x")), ",ZREAD,");
  EXPECT_EQ(x_output("O \"|PRN|\":(/OUTPUTFILE=\"" + test_installation().home + "no/such/folder/f\"):1 W $T"), "0");
}

// The engines print through the test's own print server; its queue "ktest" is also the
// default destination.
struct PrintServerTest : EngineTest {
  void SetUp() override {
    EngineTest::SetUp();
    if (const std::string why = PrintServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
  }

  // The queue's own settings that a job's page keywords could change.
  std::map<std::string, std::string> page_defaults() const {
    std::map<std::string, std::string> kept;
    for (const std::string& option : server.queue_options()) {
      const std::string name = option.substr(0, option.find('='));
      for (const char* page : {"copies", "orientation-requested", "print-quality", "print-color-mode", "sides",
                               "multiple-document-handling"})
        if (name == page) kept[name] = option;
    }
    return kept;
  }

  static bool has_option_named(const PrintedJob& job, const std::string& name) {
    return std::any_of(job.options.begin(), job.options.end(),
                       [&](const std::string& o) { return o.compare(0, name.size() + 1, name + "=") == 0; });
  }

  PrintServer server;
};

TEST_F(PrintServerTest, EachDocumentIsOneJobWithItsOwnSettings) {
  struct Case {
    std::string device;
    std::string params;
    std::string writes;
    std::string bytes;
    std::string title;
    std::string copies;
    std::vector<std::string> options;  // each among the job's
    std::vector<std::string> absent;   // no option of that name
  };
  const std::string ktest = "|PRN|ktest";
  const Case cases[] = {
      {ktest, "/MODE=\"B\":/DOCNAME=\"Rep\":/COPIES=2:/ORIENTATION=\"LANDSCAPE\":/DUPLEX=\"VERTICAL\"",
       "W \"a\",!,\"b\",?4,*0,*255,#", std::string("a\nb    \0\xff\f", 10), "Rep", "2",
       {"orientation-requested=4", "sides=two-sided-long-edge"}, {"print-quality"}},
      {ktest, "/COPIES=0:/QUALITY=\"best\"", "W \"x\",!,\"abc\",?5,\"|\"", "x\r\nabc  |", "Kovra", "1", {},
       {"print-quality", "orientation-requested", "sides"}},
      {ktest, "/QUALITY=\"draft\":/COLOR=\"monochrome\":/COLLATE=0:/ORIENTATION=\"portrait\":/DUPLEX=\"horizontal\"",
       "W \"d\"", "d", "Kovra", "1",
       {"print-quality=3", "print-color-mode=monochrome", "multiple-document-handling=separate-documents-uncollated-copies",
        "orientation-requested=3", "sides=two-sided-short-edge"},
       {}},
      {ktest, "/QUALITY=\"HIGH\":/COLOR=\"COLOR\":/COLLATE=1:/DUPLEX=\"SIMPLEX\"", "W \"h\"", "h", "Kovra", "1",
       {"print-quality=5", "print-color-mode=color", "multiple-document-handling=separate-documents-collated-copies",
        "sides=one-sided"},
       {}},
      {"|PRN|", "/QUALITY=\"Medium\":/DOCNAME=\"default\"", "W \"m\"", "m", "default", "1", {"print-quality=4"}, {}},
  };
  const auto defaults = page_defaults();
  ASSERT_FALSE(defaults.empty()) << "lpoptions shows no settings of the queue";
  for (const Case& c : cases) {
    const std::string line = "S d=\"" + c.device + "\" O d:(" + c.params + ") U d " + c.writes + " C d U 0 W $D(^$DEVICE(d))";
    EXPECT_EQ(x_output(line), "0") << line;
    PrintedJob job;
    ASSERT_TRUE(server.next_job(job)) << "no job printed: " << line;
    EXPECT_EQ(job.bytes, c.bytes) << line;
    EXPECT_EQ(job.title, c.title) << line;
    EXPECT_EQ(job.copies, c.copies) << line;
    for (const std::string& option : c.options)
      EXPECT_NE(std::find(job.options.begin(), job.options.end(), option), job.options.end()) << line << ": " << option;
    for (const std::string& name : c.absent) EXPECT_FALSE(has_option_named(job, name)) << line << ": " << name;
  }
  EXPECT_EQ(page_defaults(), defaults) << "a job changed the queue's own settings";
}

// The exit path closes every device: a document left open is printed at the end.
TEST_F(PrintServerTest, ADocumentLeftOpenIsPrintedAtTheEnd) {
  EXPECT_EQ(x_output("O \"|PRN|ktest\":(/MODE=\"B\") U \"|PRN|ktest\" W \"end\",! H"), "");
  PrintedJob job;
  ASSERT_TRUE(server.next_job(job));
  EXPECT_EQ(job.bytes, "end\n");
  EXPECT_EQ(job.title, "Kovra");
}

TEST_F(PrintServerTest, UnknownPrintersAndAStoppedServerRefuseTheOpen) {
  EXPECT_EQ(x_output("S d=\"|PRN|nosuch\" O d::1 W $T,$D(^$DEVICE(d))"), "00");
  server.stop();
  for (const char* device : {"|PRN|ktest", "|PRN|", "|PRN|nosuch"})
    EXPECT_EQ(x_output("S d=\"" + std::string(device) + "\" O d::1 W $T,$D(^$DEVICE(d))"), "00") << device;
}

// The open device of an engine keeps its document in a spool file of its own that no
// other user can read and that no folder shows: gone with the process, whatever ends it.
bool holds_private_spool_file(pid_t pid) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string spool = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kovra-print-";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    struct stat st {};
    if (target.rfind(spool, 0) == 0 && target.ends_with(" (deleted)") && ::stat(entry.path().c_str(), &st) == 0 &&
        (st.st_mode & 07777) == 0600)
      return true;
  }
  return false;
}

// Two engines hold a document each when the print server goes: the one that closes its
// device gets WRITE and the device is closed; the other one's document, closed at the
// end of the process, is logged.
TEST_F(PrintServerTest, ADocumentTheServerCannotTakeGivesWrite) {
  const std::string wait = " X \"F  Q:$G(^GO)  H .05\"";
  EngineProcess closes({"-x", behind_trap("U 0 W $EC,\"/\",$D(^$DEVICE(d))",
                                          "S d=\"|PRN|ktest\" O d U d W \"x\" S ^R(1)=1" + wait + " C d")});
  EngineProcess ends({"-x", "S d=\"|PRN|ktest\" O d U d W \"y\" S ^R(2)=1" + wait});
  ASSERT_TRUE(eventually([] { return x_output("W $G(^R(1))+$G(^R(2))") == "2"; }));
  EXPECT_TRUE(holds_private_spool_file(closes.pid()));
  server.stop();
  x_output("S ^GO=1");
  const EngineResult closed = closes.finish();
  EXPECT_EQ(closed.out, ",ZWRITE,/0") << "exit " << closed.exit.code;
  const EngineResult ended = ends.finish();
  EXPECT_TRUE(ended.exit.success()) << ended.exit.code << " " << ended.out;
  EXPECT_NE(log_text().find("Closing device |PRN|ktest at the end of the process failed: <WRITE>"), std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace kovra::test
