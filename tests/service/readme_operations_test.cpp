// The README's operations section on a real instance under kvrsvc: a full backup with the
// journal truncation gives the room of the older journal files back, a restore with the
// journal replay from that backup brings back what was changed after it, and a journal
// file deleted by hand makes the restore's journal phase fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/service/svc_fixture.h"

namespace kovra::test {
namespace {

// The journal files of the instance folder, oldest first (their names sort by date and
// sequence).
std::vector<std::string> journal_files() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(svc_home() + "journal")) {
    const std::string name = entry.path().filename();
    if (name.find(".lock") == std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct ReadmeOperationsTest : SvcTest {
  // A new journal file begun by the journal daemon, once it is there.
  static void switch_journal() {
    const std::size_t before = journal_files().size();
    EXPECT_EQ(engine_output("S x=$V(\"JRNL\",3)"), "");
    ASSERT_TRUE(eventually([&] { return journal_files().size() > before; })) << log_text();
  }
};

TEST_F(ReadmeOperationsTest, TruncatingBackupAndRestoreWithTheJournal) {
  start();
  const std::string file = svc_home() + "full.kbk";
  // Three journal files of bulk loads and KILLs.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(engine_output("K ^B F i=1:1:20000 S ^B(i)=$J(i,40)"), "");
    switch_journal();
  }
  const std::vector<std::string> loaded = journal_files();
  ASSERT_GE(loaded.size(), 4u);

  EXPECT_EQ(engine_output("W $V(\"DB\",16,\"FT\",\"" + file + "\")"), "");
  EXPECT_EQ(engine_output("W $P($V(\"DB\",17,\"" + file + "\"),\",\",1,3)"), "0,Kovra backup file,FULL");
  EXPECT_EQ(engine_output("W $V(\"DB\",18,\"" + file + "\")"), "USER,%SYS");
  EXPECT_EQ(engine_output("W $V(\"DB\",21,\"USER\")"), "1");
  // The truncation keeps the journal from a quiet point behind a completed write flush,
  // which the write daemon makes once it has written the load: asked again until the
  // files of the load are gone.
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> now = journal_files();
    if (std::find(now.begin(), now.end(), loaded.front()) == now.end()) return true;
    engine_output("S x=$V(\"JRNL\",5)");
    return false;
  })) << log_text();
  EXPECT_LT(journal_files().size(), loaded.size());

  EXPECT_EQ(engine_output("S ^after=1 K ^B(1)"), "");
  EXPECT_EQ(engine_output("W $V(\"DB\",19,\"FJ\",\"" + file + "\"),\"|\",^after,\"|\",$D(^B(1)),\"|\",^B(2)"),
            "|1|0|" + std::string(39, ' ') + "2");

  // A journal file deleted by hand breaks the chain every restore walks.
  switch_journal();
  EXPECT_EQ(engine_output("S ^late=1"), "");
  const std::vector<std::string> files = journal_files();
  ASSERT_GE(files.size(), 2u);
  std::filesystem::remove(svc_home() + "journal/" + files.front());
  EXPECT_EQ(engine_output("W $V(\"DB\",19,\"FJ\",\"" + file + "\")"), "14");
  stop();
}

}  // namespace
}  // namespace kovra::test
