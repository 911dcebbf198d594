// Several real engines changing globals at once, with the real journal, write and expand
// daemons: the fixture and the M lines the tests of such runs share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/db_check.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/line_cases.h"
#include "tests/service/daemon_control.h"

namespace kovra::test {

// Counts the engine in at ^READY and waits until `engines` have.
inline std::string ready_line(int engines) {
  return "S x=$I(^READY) X " + quoted("F  Q:^READY'<" + std::to_string(engines));
}

// Writes "NAME=N/S;" for each global: the nodes below and at its name, and the sum of
// their values.
inline std::string contents_line(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ",") + quoted(name);
  return "F g=" + list + " X " + quoted("S c=$D(@g)#2,s=$S(c:@g,1:0),r=g F  S r=$Q(@r) Q:r=\"\"  S c=c+1,s=s+@r") +
         " W g,\"=\",c,\"/\",s,\";\"";
}

// An interactive session driven one line at a time: each line ends by writing a mark,
// and the output up to the mark is the line's.
struct LineSession {
  EngineProcess engine{std::vector<std::string>{"-std"}};
  int lines = 0;

  std::string run(const std::string& line) {
    const std::string mark = "<" + std::to_string(++lines) + ">";
    engine.out.clear();
    engine.write(line + " W \"" + mark + "\"\n");
    EXPECT_TRUE(engine.read_until(mark)) << line << ": " << engine.out;
    return engine.out.substr(0, engine.out.find(mark));
  }
};

// The journal, write and expand daemons: the engines' globals outgrow the 1 MB data file.
struct ConcurrentGlobalsTest : EngineTest, JournalAndWriteDaemons {
  void SetUp() override { start(default_storage()); }
  void start(const StorageOptions& options, const std::string& process_lines = "") {
    start_instance("", process_lines, options);
    start_daemons();
    expand_daemon = start_daemon(KOVRA_ED_PATH, ev_ed_stop);
  }
  void TearDown() override {
    stop_expand_daemon();
    stop_daemons();
    EngineTest::TearDown();
  }
  void stop_expand_daemon() {
    if (expand_daemon > 0) {
      EXPECT_TRUE(stop_program(expand_daemon, ev_ed_stop, kHangMs).success());
    }
    expand_daemon = -1;
  }
  // Stops the daemons, then the database and the pool must check sound; the database's
  // report.
  CheckReport expect_sound() {
    stop_expand_daemon();
    stop_daemons();
    CheckReport tree = db_check(0);
    EXPECT_TRUE(tree.sound()) << tree.text();
    const CheckReport pool = db_check_pool();
    EXPECT_TRUE(pool.sound()) << pool.text();
    return tree;
  }

  pid_t expand_daemon = -1;
};

}  // namespace kovra::test
