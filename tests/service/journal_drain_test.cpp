// The journal daemon's drain through the real programs, with the default 4 MB journal
// buffer: a KILL whose records are many times the buffer, journalled node by node in key
// order and undone whole by TROLLBACK; and a journal daemon killed after records left the
// buffer but before their sync, whose successor syncs them before a TCOMMIT or a
// rollback relies on them.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/svc_fixture.h"
#include "tests/support/waits.h"

namespace kovra::test {
namespace {

using JournalDrainTest = SvcTest;

// About 7 MB of records for a KILL of all of them.
constexpr int kNodes = 150000;
const std::string kSetNodes = "K ^K F i=1:1:" + std::to_string(kNodes) + " S ^K(i)=i";
// The node count and the sum of the values of ^K.
const std::string kCountAndSum = "S (n,s)=0,i=\"\" X \"F  S i=$O(^K(i)) Q:i=\"\"\"\"  S n=n+1,s=s+^K(i)\" W n,\" \",s";
const std::string kAllNodes = std::to_string(kNodes) + " " + std::to_string(int64_t(kNodes) * (kNodes + 1) / 2);

// The subscripts (count and encoded key) of every record of `kind` for global `name` in
// the journal files, oldest file first.
std::vector<std::string> record_keys(uint32_t kind, const std::string& name) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(svc_home() + "journal"))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> keys;
  for (const std::string& path : files) {
    const std::string bytes = read_file(path);
    JournalRecord header;
    for (size_t at = kJournalFileHeaderSize; at + sizeof header <= bytes.size(); at += header.length + 4) {
      std::memcpy(&header, bytes.data() + at, sizeof header);
      if (header.length < sizeof header || at + header.length > bytes.size()) break;
      if (header.kind != kind) continue;
      // The reference: namespace and name (counted), the subscript count, the key.
      size_t p = at + sizeof header;
      uint16_t length = 0;
      std::memcpy(&length, bytes.data() + p, 2);
      p += 2 + length;
      std::memcpy(&length, bytes.data() + p, 2);
      if (bytes.compare(p + 2, length, name) != 0 || length != name.size()) continue;
      p += 2 + length;
      const size_t key_start = p;
      const int count = uint8_t(bytes[p++]);
      for (int k = 0; k < count; ++k) p += 1 + uint8_t(bytes[p]);
      keys.push_back(bytes.substr(key_start, p - key_start));
    }
  }
  return keys;
}

TEST_F(JournalDrainTest, KillOfManyTimesTheBufferJournalsEveryNodeInKeyOrderAndTrollbackRestoresThem) {
  start();
  engine_output(kSetNodes);
  std::vector<std::string> set;
  // One record per SET, in the order of the SETs, once the journal daemon has them all.
  ASSERT_TRUE(eventually([&] { return (set = record_keys(jrn_set_new, "K")).size() == size_t(kNodes); }))
      << set.size();

  EXPECT_EQ(engine_output("TSTART  K ^K W $D(^K) TROLLBACK"), "0");
  EXPECT_EQ(engine_output(kCountAndSum), kAllNodes) << "the rollback restored every node with its value";

  EXPECT_EQ(engine_output("K ^K W $D(^K)"), "0");
  std::vector<std::string> killed;
  // The rolled back KILL and this one.
  ASSERT_TRUE(eventually([&] { return (killed = record_keys(jrn_kill_node, "K")).size() == 2 * size_t(kNodes); }))
      << killed.size();
  EXPECT_TRUE(std::equal(set.begin(), set.end(), killed.begin())) << "the first KILL's records in key order";
  EXPECT_TRUE(std::equal(set.begin(), set.end(), killed.begin() + kNodes)) << "the second KILL's records in key order";
  stop();
}

// kovrajd killed at a flush step while the file "kill-jd" exists (once: the file goes).
void use_killed_journal_daemon(int step) {
  std::filesystem::remove(svc_home() + "kovrajd");
  std::filesystem::create_symlink(KOVRA_JD_FAULTY_PATH, svc_home() + "kovrajd");
  setenv("KOVRA_JD_KILL_AT", (std::to_string(step) + ":" + svc_home() + "kill-jd").c_str(), 1);
}

TEST_F(JournalDrainTest, DaemonKilledBeforeItsSyncLeavesCommitsDurableAndRollbacksWhole) {
  for (const int step : {1, 2}) {  // records written (still in the buffer), taken out of it
    SCOPED_TRACE("killed at step " + std::to_string(step));
    use_killed_journal_daemon(step);
    start();
    engine_output(kSetNodes);

    // Killed in the middle of a rolled back KILL: the undo finds every record, in the
    // file or in the buffer.
    write_home_file("kill-jd", "");
    EXPECT_EQ(engine_output("TSTART  K ^K TROLLBACK"), "");
    EXPECT_FALSE(std::filesystem::exists(svc_home() + "kill-jd")) << "the daemon reached the step";
    EXPECT_EQ(engine_output(kCountAndSum), kAllNodes);

    // Killed in a flush of a transaction's records before its TCOMMIT, which then takes
    // the drain over from the daemon that ended and makes the records durable.
    write_home_file("kill-jd", "");
    EngineProcess engine({"-std"});
    engine.write("TSTART  X \"F i=1:1:1000 S ^C(i)=i\" W \"set\",!\n");
    ASSERT_TRUE(engine.read_until("set")) << engine.out;
    EXPECT_TRUE(eventually([] { return !std::filesystem::exists(svc_home() + "kill-jd"); }));
    engine.write("TCOMMIT  W $TLEVEL,^C(1000),!\n");
    EXPECT_TRUE(engine.read_until("01000")) << engine.out;
    engine.finish();

    // What the journal holds survives a power cut whole.
    svc_power_cut();
    start();
    EXPECT_EQ(engine_output(kCountAndSum + " W \"|\",$G(^C(1000))"), kAllNodes + "|1000");
    stop();
    unsetenv("KOVRA_JD_KILL_AT");
  }
}

}  // namespace
}  // namespace kovra::test
