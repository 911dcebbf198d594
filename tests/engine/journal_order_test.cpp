// The journal written by real engines whose changes run under their trees' stripes, with
// the real journal, write and expand daemons, read back from the journal files by a
// reader of this test's own and by a restore's journal replay: every change is there
// once, a record lies where the order of the changes puts it (two engines taking turns
// on the same nodes, KILLs and global removals between SETs, a shared counter, a backup
// taken while engines write, a process's own transactions among its changes), what the
// buffer held past the records never reaches the files as data, a session idle with
// changes made or killed in the middle of them keeps nobody waiting for durability, and
// a record equal to one of the process's before is kept when another changed the node
// in between; KILLs of a big global leave a sound tree and journal every node with its
// value.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/rt_var.h"
#include "engine/storage/files/db_struct.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_file.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/shared/db_shm.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "tests/engine/concurrent_globals_fixture.h"

namespace kovra::test {
namespace {

// ---- the journal files read back -------------------------------------------------------

// One record of the files: its header and, for a change of a global, the global's name,
// its key's bytes and the value it leaves (a number as its decimal text; a bit record
// "bit P=B"; nothing for a KILL), and the value a KILL of a node removed.
struct ReadRecord {
  uint32_t kind = 0;
  uint32_t pid = 0;
  std::string name;
  std::string key;
  std::string value;
  std::string removed;
};

struct ReadJournal {
  std::vector<ReadRecord> records;  // oldest first, padding left out
  std::string faults;               // files whose records do not walk to their end, bodies that do not read
};

// The body of a record, every length checked.
class JrnBody {
 public:
  JrnBody(const std::string& bytes, size_t at) : bytes_(bytes), at_(at) {}
  bool take(void* out, size_t n) {
    if (bytes_.size() - at_ < n) return false;
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return true;
  }
  bool counted(std::string& text) {
    uint16_t n = 0;
    if (!take(&n, 2) || bytes_.size() - at_ < n) return false;
    text = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  // Namespace, name, the subscript count and the key.
  bool reference(ReadRecord& r) {
    std::string nspace;
    uint8_t count = 0;
    if (!counted(nspace) || !counted(r.name) || !take(&count, 1)) return false;
    const size_t key = at_;
    for (int i = 0; i < count; ++i) {
      if (at_ >= bytes_.size() || bytes_.size() - at_ < size_t(uint8_t(bytes_[at_])) + 1) return false;
      at_ += 1 + uint8_t(bytes_[at_]);
    }
    r.key = bytes_.substr(key, at_ - key);
    return true;
  }
  // A stored value: a typed number or a string.
  bool value(std::string& text) {
    uint16_t header = 0;
    if (!take(&header, 2)) return false;
    if (header < 0x8000) return counted_rest(header, text);
    switch (int16_t(header)) {
      case vk_int32: {
        int32_t x = 0;
        if (!take(&x, 4)) return false;
        text = std::to_string(x);
        return true;
      }
      case vk_int64: {
        int64_t x = 0;
        if (!take(&x, 8)) return false;
        text = std::to_string(x);
        return true;
      }
      default:
        return false;  // the tests store integers and strings only
    }
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  bool counted_rest(size_t n, std::string& text) {
    if (bytes_.size() - at_ < n) return false;
    text = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  const std::string& bytes_;
  size_t at_;
};

// The body of a change of a global read into `r`; false when it is malformed.
bool read_change(const std::string& bytes, ReadRecord& r) {
  JrnBody body(bytes, kJournalHeaderSize);
  std::string old_value, leading, changed, added, trailing;
  switch (r.kind) {
    case jrn_set_new:
    case jrn_increment:
      return body.reference(r) && body.value(r.value) && body.done();
    case jrn_set_full:
      return body.reference(r) && body.value(old_value) && body.value(r.value) && body.done();
    case jrn_set_delta:
      if (!body.reference(r) || !body.counted(leading) || !body.counted(changed) || !body.counted(added) ||
          !body.counted(trailing) || !body.done())
        return false;
      r.value = leading + added + trailing;
      return true;
    case jrn_kill_node:
      return body.reference(r) && body.value(r.removed) && body.done();
    case jrn_kill:
      return body.reference(r) && body.done();
    case jrn_set_bit: {
      int32_t position = 0;
      uint8_t bits[2] = {0, 0};
      if (!body.take(&position, 4) || !body.take(bits, 2) || !body.reference(r) || !body.done()) return false;
      r.value = "bit " + std::to_string(position) + "=" + std::to_string(bits[1]);
      return true;
    }
    default:
      return true;  // no global in it
  }
}

// Every journal file of the instance, oldest first, once the buffer is durable.
ReadJournal read_journal() {
  ReadJournal journal;
  EXPECT_TRUE(db_journal_wait_durable(db_journal_position(), kHangMs)) << "the buffer becomes durable";
  const ServerBlock* block = shm_server_block_held();
  const std::string folder = block->journal_dir, prefix = block->journal_prefix;
  std::vector<std::string> names;
  int error = 0;
  platform_folder_files(folder, names, error);
  std::vector<std::pair<std::tuple<int, int, int, int64_t>, std::string>> files;
  for (const std::string& name : names) {
    JournalFileName parsed;
    if (db_journal_parse_name(name, prefix, parsed))
      files.push_back({{parsed.year, parsed.month, parsed.day, parsed.sequence}, folder + name});
  }
  std::sort(files.begin(), files.end());
  for (const auto& [order, path] : files) {
    const std::string bytes = read_file(path);
    const int fd = platform_file_open(path, FileAccess::read_only, error);
    const ScopedFile closer(fd);
    uint64_t size = 0, position = kJournalFileHeaderSize;
    platform_file_size(fd, size, error);
    // The daemons may append after the read (a write flush's records): the walk ends where
    // the bytes read end.
    size = std::min<uint64_t>(size, bytes.size());
    JournalRecordRef ref;
    JournalStep step;
    while ((step = db_journal_record_after(fd, size, position, ref, error)) == JournalStep::record) {
      const std::string record = bytes.substr(ref.start, ref.length);
      JournalRecord header;
      std::memcpy(&header, record.data(), sizeof header);
      if (header.kind == jrn_padding) continue;  // the unused rest of an appender's chunk
      ReadRecord r{header.kind, header.process_id, "", "", "", ""};
      if (!read_change(record, r)) journal.faults += path + ": a malformed body at " + std::to_string(ref.start) + "\n";
      journal.records.push_back(r);
    }
    if (step != JournalStep::end)
      journal.faults += path + ": the records end at " + std::to_string(position) + " of " + std::to_string(size) + "\n";
  }
  return journal;
}

// What a process's records say, in its order: "kind" for a record without a global, else
// "kind name value", of the records of the given globals and those without a global.
std::vector<std::string> records_of(const ReadJournal& journal, pid_t pid, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const ReadRecord& r : journal.records) {
    if (r.pid != uint32_t(pid)) continue;
    if (r.name.empty()) {
      if (r.kind == jrn_tstart || r.kind == jrn_tcommit || r.kind == jrn_rollback_mark)
        out.push_back(std::to_string(r.kind));
    } else if (std::find(names.begin(), names.end(), r.name) != names.end()) {
      out.push_back(std::to_string(r.kind) + " " + r.name + " " + r.value);
    }
  }
  return out;
}

// Where two lists of records part: empty when they are equal.
std::string first_difference(const std::vector<std::string>& seen, const std::vector<std::string>& expected) {
  const auto [s, e] = std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end());
  if (s == seen.end() && e == expected.end()) return "";
  return "record " + std::to_string(s - seen.begin()) + " of " + std::to_string(seen.size()) + " is \"" +
         (s == seen.end() ? "" : *s) + "\", expected \"" + (e == expected.end() ? "" : *e) + "\" of " +
         std::to_string(expected.size());
}

// The nodes of global `name` after the records of the files are applied to nothing, in
// their order: key bytes to value.
std::map<std::string, std::string> replayed(const ReadJournal& journal, const std::string& name) {
  std::map<std::string, std::string> nodes;
  for (const ReadRecord& r : journal.records) {
    if (r.name != name) continue;
    if (r.kind == jrn_kill_node || r.kind == jrn_kill) nodes.erase(r.key);
    else nodes[r.key] = r.value;
  }
  return nodes;
}

// "^NAME=N/S;" as contents_line writes it, of replayed nodes holding integers.
std::string replayed_content(const std::map<std::string, std::string>& nodes, const std::string& name) {
  long long sum = 0;
  for (const auto& [key, value] : nodes) sum += std::atoll(value.c_str());
  return "^" + name + "=" + std::to_string(nodes.size()) + "/" + std::to_string(sum) + ";";
}

// ---- restores --------------------------------------------------------------------------

std::string backup_file(const std::string& name) { return test_installation().home + name; }
// A full backup of every database into the file, which must succeed.
void take_backup(const std::string& file) {
  EXPECT_EQ(EngineTest::x_output("W $V(\"DB\",16,\"\"," + quoted(backup_file(file)) + ")"), "");
}
// The databases restored from the file with the journal replayed after its mark.
void restore_with_journal(const std::string& file) {
  EXPECT_EQ(EngineTest::x_output("W $V(\"DB\",19,\"FJ\"," + quoted(backup_file(file)) + ")"), "");
}

// Every node of the globals: "ref=value;" each, the nodes below a global whose name holds
// "BIT" as the bits set of their first eight.
std::string dump_line(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ",") + quoted(name);
  const std::string node = "W r,\"=\" X:r[\"BIT(\" " + quoted("F b=1:1:8 W:$BIT(@r,b) b,\",\"") +
                           " W:'(r[\"BIT(\") @r W \";\"";
  return "F g=" + list + " S r=g W:$D(@r)#2 r,\"=\",@r,\";\" X " + quoted("F  S r=$Q(@r) Q:r=\"\"  " + node);
}

// ---- the fixture -----------------------------------------------------------------------

// A pool with room for the leases of every stripe the engines take, so that their
// changes run under the stripes and not under mutex_cache, and a journal buffer of 1 MB
// that the engines' records fill many times. The journal folder starts empty, also when
// the test is repeated in one process.
struct JournalOrderTest : ConcurrentGlobalsTest {
  void SetUp() override {
    std::filesystem::remove_all(test_installation().home + "journal-order");
    StorageOptions options = default_storage();
    options.pages = 1024;
    start(options, "[Journal]\r\nJournalDir=journal-order\r\nJournalCache=1\r\n");
  }
};

// ---------------------------------------------------------------------------------------
// Two sessions taking turns on the same nodes, and a third process's KILL between them.
// The nodes of round r are ^AL(r,...), so the journal must hold every round's last change
// of each node last; a global removed between two SETs of one session is ^AM. The second
// change of a pair that repeats a session's earlier record byte for byte (a SET back to
// the value, a node made again after a KILL) is a record of its own. Runs of SETs of a
// session's own global (^ALA, ^ALB) come before the turns, before the third process's
// KILL and before the other's commit: the session then sits idle in the middle of its
// run of appends, as a session does between the lines it is given.

enum Turn { turn_a, turn_b, turn_other };
struct TurnStep {
  Turn who;
  std::string line;
  std::vector<std::string> records;  // the session's records of it, as records_of gives them
};

constexpr int kRunSets = 40;

// A run of SETs of the session's own global, part `part` of round r.
TurnStep own_run(Turn who, int r, int part) {
  const std::string name = who == turn_a ? "ALA" : "ALB";
  TurnStep step{who, "X " + quoted("F i=1:1:" + std::to_string(kRunSets) + " S ^" + name + "(" + std::to_string(r) +
                                   "," + std::to_string(part) + ",i)=i"),
                {}};
  for (int i = 1; i <= kRunSets; ++i) step.records.push_back("11 " + name + " " + std::to_string(i));
  return step;
}

std::vector<TurnStep> round_steps(int r) {
  const std::string n = "^AL(" + std::to_string(r) + ",";
  const std::string rs = std::to_string(r), t = "^ALT(" + rs + ")";
  // The KILL of a global whose root has no value journals the root as a node without one.
  const std::string root_killed = r == 1 ? "7 AM " : "10 AM ";
  return {
      own_run(turn_a, r, 1),
      own_run(turn_b, r, 1),
      // SETs back and forth: the third and fifth repeat the session's record before.
      {turn_a, "S " + n + "1)=5", {"11 AL 5"}},
      {turn_b, "S " + n + "1)=6", {"4 AL 6"}},
      {turn_a, "S " + n + "1)=5", {"4 AL 5"}},
      {turn_b, "S " + n + "1)=6", {"4 AL 6"}},
      {turn_a, "S " + n + "1)=5", {"4 AL 5"}},
      // $INCREMENT in turns, then a KILL, then one more.
      {turn_a, "S x=$I(" + n + "2))", {"5 AL 1"}},
      {turn_b, "S x=$I(" + n + "2))", {"5 AL 2"}},
      {turn_a, "S x=$I(" + n + "2))", {"5 AL 3"}},
      {turn_b, "K " + n + "2)", {"7 AL "}},
      {turn_a, "S x=$I(" + n + "2))", {"5 AL 1"}},
      // A node made again with the same value after the other session's KILL.
      {turn_a, "S " + n + "3)=7", {"11 AL 7"}},
      {turn_b, "K " + n + "3)", {"7 AL "}},
      {turn_a, "S " + n + "3)=7", {"11 AL 7"}},
      // A bit of a bit string set, cleared by the other, set again.
      {turn_a, "S $BIT(^ALBIT(" + rs + "),3)=1", {"13 ALBIT bit 3=1"}},
      {turn_b, "S $BIT(^ALBIT(" + rs + "),3)=0", {"13 ALBIT bit 3=0"}},
      {turn_a, "S $BIT(^ALBIT(" + rs + "),3)=1", {"13 ALBIT bit 3=1"}},
      // A KILL by a process of no turn between two equal SETs.
      {turn_a, "S " + n + "4)=8", {"11 AL 8"}},
      own_run(turn_a, r, 2),
      {turn_other, "K " + n + "4)", {}},
      {turn_a, "S " + n + "4)=8", {"11 AL 8"}},
      // Transactions of one session around the other's SET: the rolled back one leaves
      // the other's value.
      own_run(turn_b, r, 2),
      {turn_a, "TSTART  S " + t + "=" + rs + " TCOMMIT ", {"1", "11 ALT " + rs, "6"}},
      {turn_b, "S " + t + "=-" + rs, {"4 ALT -" + rs}},
      {turn_a, "TSTART  S " + t + "=" + rs + " TROLLBACK ", {"1", "4 ALT " + rs, "8"}},
      // The global removed by the other session between two equal SETs.
      {turn_a, "S ^AM(1)=" + rs, {(r == 1 ? "11 AM " : "4 AM ") + rs}},
      {turn_b, "K ^AM", {root_killed, "7 AM "}},
      {turn_a, "S ^AM(1)=" + rs, {"11 AM " + rs}},
  };
}

constexpr int kTurnRounds = 12;

// What the rounds leave: ^AL(r,1)=5, (r,2)=1, (r,3)=7, (r,4)=8, ^ALT(r)=-r, bit 3 of
// each ^ALBIT(r), and ^AM(1) of the last round alone.
std::string turns_left() {
  std::string al, bits, alt;
  for (int r = 1; r <= kTurnRounds; ++r) {
    const std::string n = "^AL(" + std::to_string(r) + ",", rs = std::to_string(r);
    al += n + "1)=5;" + n + "2)=1;" + n + "3)=7;" + n + "4)=8;";
    bits += "^ALBIT(" + rs + ")=3,;";
    alt += "^ALT(" + rs + ")=-" + rs + ";";
  }
  return "^AL=0;" + al + "^ALBIT=0;" + bits + "^ALT=0;" + alt + "^AM(1)=" + std::to_string(kTurnRounds) + ";";
}

TEST_F(JournalOrderTest, SessionsTakingTurnsOnTheSameNodesAreJournalledInTheOrderOfTheirChanges) {
  const std::vector<std::string> globals = {"^AL", "^ALBIT", "^ALT", "^AM"}, own = {"^ALA", "^ALB"};
  x_output("S ^AL=0,^ALBIT=0,^ALT=0,^AM=0 F r=1:1:" + std::to_string(kTurnRounds) + " S $BIT(^ALBIT(r),8)=0");
  take_backup("turns.bak");
  LineSession a, b;
  // Both remember the roots: their changes run under the stripes.
  for (LineSession* s : {&a, &b}) EXPECT_EQ(s->run("W $D(^AL),$D(^ALBIT),$D(^ALT),$D(^AM)"), "11111");
  std::vector<std::string> expected_a, expected_b;
  for (int r = 1; r <= kTurnRounds; ++r) {
    for (const TurnStep& step : round_steps(r)) {
      if (step.who == turn_other) {
        EXPECT_EQ(x_output(step.line), "") << step.line;
        continue;
      }
      LineSession& s = step.who == turn_a ? a : b;
      EXPECT_EQ(s.run(step.line), "") << "round " << r << ": " << step.line;
      std::vector<std::string>& expected = step.who == turn_a ? expected_a : expected_b;
      expected.insert(expected.end(), step.records.begin(), step.records.end());
    }
  }
  EXPECT_EQ(x_output(dump_line(globals)), turns_left());
  std::vector<std::string> every = globals;
  every.insert(every.end(), own.begin(), own.end());
  const std::string live = x_output(dump_line(every));

  // The sessions stay, idle after their changes: the records reach the files all the same.
  const ReadJournal journal = read_journal();
  EXPECT_EQ(journal.faults, "");
  const std::vector<std::string> names = {"AL", "ALBIT", "ALT", "AM", "ALA", "ALB"};
  EXPECT_EQ(first_difference(records_of(journal, a.engine.pid(), names), expected_a), "") << "session a";
  EXPECT_EQ(first_difference(records_of(journal, b.engine.pid(), names), expected_b), "") << "session b";
  // Each node's last record carries what the database holds (each value of a round is
  // another node's).
  std::vector<std::string> replayed_values, live_values = {"0"};
  for (const auto& [key, value] : replayed(journal, "AL")) replayed_values.push_back(value);
  for (int r = 1; r <= kTurnRounds; ++r) live_values.insert(live_values.end(), {"5", "1", "7", "8"});
  std::sort(replayed_values.begin(), replayed_values.end());
  std::sort(live_values.begin(), live_values.end());
  EXPECT_EQ(replayed_values, live_values);

  EXPECT_TRUE(a.engine.finish().exit.success());
  EXPECT_TRUE(b.engine.finish().exit.success());
  restore_with_journal("turns.bak");
  EXPECT_EQ(x_output(dump_line(every)), live) << "the backup and the journal replayed give what was there";
  expect_sound();
}

// ---------------------------------------------------------------------------------------
// Engines writing at once while the journal daemon drains the 1 MB buffer again and
// again: each sets nodes of a global of its own and of a shared one, counts on a shared
// node, commits and rolls back transactions (each commit waits for a drain while the
// others are in the middle of their records), while another engine kills the shared
// global's parts and the whole of it. The files must hold each engine's records exactly
// once in its order, the shared counter's records in the order of its values, and the
// shared global replayed from them as the database has it.

constexpr int kWriters = 4;
constexpr long kWriterRounds = 6000;
constexpr long kCountEvery = 4, kCommitEvery = 50, kRollbackEvery = 70;

std::string writer_line(int k) {
  const std::string own = "^JO" + std::to_string(k), tx = "^JT" + std::to_string(k);
  const std::string commit = "TSTART  S " + tx + "(i)=i TCOMMIT", rollback = "TSTART  S " + tx + "(-i)=-i TROLLBACK";
  const std::string rounds = "F i=1:1:n S " + own + "(i)=i,^JK(k,i)=i S:i#" + std::to_string(kCountEvery) +
                             "=0 x=$I(^JC) X:i#" + std::to_string(kCommitEvery) + "=0 " + quoted(commit) + " X:i#" +
                             std::to_string(kRollbackEvery) + "=0 " + quoted(rollback);
  return "S k=" + std::to_string(k) + ",n=" + std::to_string(kWriterRounds) + " " + ready_line(kWriters + 1) +
         " X " + quoted(rounds) + " S x=$I(^DONE) W \"done\"";
}

// A part of ^JK killed each time the counter has moved, the whole global every tenth time.
std::string killer_line() {
  return "S p=0,c=\"\" " + ready_line(kWriters + 1) + " X " +
         quoted("F  Q:$G(^DONE)'<" + std::to_string(kWriters) + "  I $G(^JC)'=c S c=$G(^JC),p=p+1 K:p#10=0 ^JK K:p#10 ^JK(p#" +
                std::to_string(kWriters) + "+1)") +
         " W p";
}

// What writer k's records say in its order.
std::vector<std::string> writer_records(int k) {
  const std::string own = "JO" + std::to_string(k), tx = "JT" + std::to_string(k);
  std::vector<std::string> out;
  for (long i = 1; i <= kWriterRounds; ++i) {
    const std::string is = std::to_string(i);
    out.push_back("11 " + own + " " + is);
    out.push_back("11 JK " + is);
    if (i % kCountEvery == 0) out.push_back("5 JC");
    if (i % kCommitEvery == 0) out.insert(out.end(), {"1", "11 " + tx + " " + is, "6"});
    if (i % kRollbackEvery == 0) out.insert(out.end(), {"1", "11 " + tx + " -" + is, "8"});
  }
  return out;
}

TEST_F(JournalOrderTest, EnginesWritingAtOnceLeaveEachRecordOnceInTheOrderOfTheirChanges) {
  std::vector<std::unique_ptr<EngineProcess>> writers;
  for (int k = 1; k <= kWriters; ++k)
    writers.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{"-x", writer_line(k)}));
  EngineProcess killer(std::vector<std::string>{"-x", killer_line()});
  std::vector<pid_t> pids;
  for (auto& w : writers) {
    pids.push_back(w->pid());
    const EngineResult r = w->finish();
    EXPECT_TRUE(r.exit.success() && r.out == "done") << r.out << log_text();
  }
  const EngineResult killed = killer.finish();
  EXPECT_TRUE(killed.exit.success()) << killed.out;
  EXPECT_GT(std::atol(killed.out.c_str()), 0) << killed.out;

  const ReadJournal journal = read_journal();
  EXPECT_EQ(journal.faults, "");
  for (int k = 1; k <= kWriters; ++k) {
    std::vector<std::string> seen = records_of(journal, pids[size_t(k - 1)],
                                               {"JO" + std::to_string(k), "JT" + std::to_string(k), "JK", "JC"});
    for (std::string& s : seen)
      if (s.rfind("5 JC ", 0) == 0) s = "5 JC";
    EXPECT_EQ(first_difference(seen, writer_records(k)), "") << "writer " << k;
  }
  // The counter's records, in the files' order, count up one by one.
  long expected_count = 0, out_of_order = 0;
  for (const ReadRecord& r : journal.records)
    if (r.name == "JC" && r.kind == jrn_increment && std::atol(r.value.c_str()) != ++expected_count) ++out_of_order;
  EXPECT_EQ(expected_count, kWriters * (kWriterRounds / kCountEvery));
  EXPECT_EQ(out_of_order, 0) << "records of the counter out of the order of its values";
  EXPECT_EQ(x_output(contents_line({"^JC"})), "^JC=1/" + std::to_string(expected_count) + ";");
  // The shared global as the replay of its records leaves it.
  EXPECT_EQ(x_output(contents_line({"^JK"})), replayed_content(replayed(journal, "JK"), "JK"));
  // Each rollback found its records behind the others' records in the buffer and the
  // files: only the committed nodes are left.
  long commits = 0, committed_sum = 0;
  for (long i = kCommitEvery; i <= kWriterRounds; i += kCommitEvery) ++commits, committed_sum += i;
  for (int k = 1; k <= kWriters; ++k) {
    const std::string tx = "^JT" + std::to_string(k);
    EXPECT_EQ(x_output(contents_line({tx})), tx + "=" + std::to_string(commits) + "/" + std::to_string(committed_sum) + ";");
  }
  expect_sound();
}

// ---------------------------------------------------------------------------------------
// Eight engines writing one global at once: each sets nodes under a first subscript of
// its own (keys in order, so that their data blocks split again and again), nodes all of
// them set (the last value of each is one engine's), and counts on one node. The counter
// ends exact with its records in the order of its values, the journal replayed gives the
// global as the database holds it, and so does a backup from before with the journal.

constexpr int kJournalledWriters = 8;
constexpr long kJournalledRounds = 4000;
constexpr int kJournalledShared = 61;

std::string journalled_writer_line(int k) {
  const std::string rounds = "F i=1:1:n S ^OJ(k,i)=i,^OJ(\"o\",i#" + std::to_string(kJournalledShared) +
                             ")=k*1000000+i,x=$I(^OJ(\"c\"))";
  return "S k=" + std::to_string(k) + ",n=" + std::to_string(kJournalledRounds) + " " +
         ready_line(kJournalledWriters) + " X " + quoted(rounds) + " W \"done\"";
}

TEST_F(JournalOrderTest, EightEnginesWritingOneGlobalLeaveAnExactCounterAndAJournalThatReplaysToIt) {
  x_output("K ^OJ,^READY S ^OJ(\"c\")=0");
  take_backup("one-global.bak");
  std::vector<std::unique_ptr<EngineProcess>> writers;
  for (int k = 1; k <= kJournalledWriters; ++k)
    writers.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{"-x", journalled_writer_line(k)}));
  for (auto& w : writers) {
    const EngineResult r = w->finish();
    EXPECT_TRUE(r.exit.success() && r.out == "done") << r.out << log_text();
  }
  const long total = kJournalledWriters * kJournalledRounds;
  EXPECT_EQ(x_output("W ^OJ(\"c\")"), std::to_string(total));
  // Each engine's own nodes are all there; each shared node holds one engine's value
  // for it.
  std::string per_engine;
  for (int k = 1; k <= kJournalledWriters; ++k) per_engine += "^OJ(" + std::to_string(k) + ")=" +
      std::to_string(kJournalledRounds) + "/" + std::to_string(kJournalledRounds * (kJournalledRounds + 1) / 2) + ";";
  EXPECT_EQ(x_output("F k=1:1:" + std::to_string(kJournalledWriters) + " S g=$NA(^OJ(k)) X " +
                     quoted("S c=0,s=0,r=g F  S r=$Q(@r) Q:$QS(r,1)'=k  S c=c+1,s=s+@r") +
                     " W g,\"=\",c,\"/\",s,\";\""),
            per_engine);
  EXPECT_EQ(x_output("S bad=0,n=0,q=\"\" X " +
                     quoted("F  S q=$O(^OJ(\"o\",q)) Q:q=\"\"  S n=n+1,v=^OJ(\"o\",q) S:v\\1000000<1!(v\\1000000>" +
                            std::to_string(kJournalledWriters) + ")!(v#1000000#" +
                            std::to_string(kJournalledShared) + "'=q) bad=bad+1") +
                     " W n,\" \",bad"),
            std::to_string(kJournalledShared) + " 0");

  const ReadJournal journal = read_journal();
  EXPECT_EQ(journal.faults, "");
  long expected_count = 0, out_of_order = 0;
  for (const ReadRecord& r : journal.records)
    if (r.name == "OJ" && r.kind == jrn_increment && std::atol(r.value.c_str()) != ++expected_count) ++out_of_order;
  EXPECT_EQ(expected_count, total);
  EXPECT_EQ(out_of_order, 0) << "records of the counter out of the order of its values";
  // Every node's last record holds what the database holds.
  std::map<std::string, std::string> replay = replayed(journal, "OJ");
  std::vector<std::string> replayed_values;
  for (const auto& [key, value] : replay) replayed_values.push_back(value);
  std::sort(replayed_values.begin(), replayed_values.end());
  const std::string live_values_line =
      "S r=\"^OJ\" F  S r=$Q(@r) Q:r=\"\"  W @r,\";\"";
  std::vector<std::string> live_values;
  const std::string live_text = x_output(live_values_line);
  for (size_t at = 0, end; (end = live_text.find(';', at)) != std::string::npos; at = end + 1)
    live_values.push_back(live_text.substr(at, end - at));
  std::sort(live_values.begin(), live_values.end());
  EXPECT_EQ(replayed_values, live_values);

  const std::string live = x_output(dump_line({"^OJ"}));
  restore_with_journal("one-global.bak");
  EXPECT_EQ(x_output(dump_line({"^OJ"})), live) << "the backup and the journal replayed give what was there";
  expect_sound();
}

// ---------------------------------------------------------------------------------------
// A backup taken while engines write, kill and commit: its restore with the journal
// replayed from its mark gives every global as the engines left it. A change made after
// the backup's mark whose record lay before the mark would be missing.

constexpr int kBackupWriters = 3;

std::string backup_writer_line(int k) {
  const std::string own = "^BW" + std::to_string(k);
  const std::string rounds = "F i=1:1 S " + own + "(i)=i S:i#3=0 x=$I(^BC) K:i#5=0 " + own + "(i-1) X:i#97=0 " +
                             quoted("TSTART  S ^BT(" + std::to_string(k) + ",i)=i TCOMMIT") +
                             " W:i=2000 \"going\",! Q:$D(^BSTOP)&(i>3000)";
  return "X " + quoted(rounds) + " W \"done\"";
}

TEST_F(JournalOrderTest, ABackupTakenWhileEnginesWriteRestoresWithTheJournalToWhatTheyLeft) {
  const std::vector<std::string> globals = {"^BW1", "^BW2", "^BW3", "^BC", "^BT"};
  x_output("K ^BSTOP S ^BC=0");
  std::vector<std::unique_ptr<EngineProcess>> writers;
  for (int k = 1; k <= kBackupWriters; ++k)
    writers.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{"-x", backup_writer_line(k)}));
  for (auto& w : writers) ASSERT_TRUE(w->read_until("going")) << w->out;
  take_backup("busy.bak");
  x_output("S ^BSTOP=1");
  for (auto& w : writers) {
    const EngineResult r = w->finish();
    EXPECT_TRUE(r.exit.success()) << r.out << log_text();
    EXPECT_NE(r.out.find("done"), std::string::npos) << r.out;
  }
  const std::string live = x_output(contents_line(globals));
  restore_with_journal("busy.bak");
  EXPECT_EQ(x_output(contents_line(globals)), live);
  expect_sound();
}

// ---------------------------------------------------------------------------------------
// A session killed (SIGKILL) while idle after changes under a stripe, and sessions killed
// in the middle of their changes: another's TCOMMIT still becomes durable, and the files
// hold the killed sessions' records whole, as a prefix of their changes.

TEST_F(JournalOrderTest, SessionsKilledIdleOrInTheirChangesLoseNoFinishedRecordAndHoldNobodyUp) {
  x_output("S ^KI=0");
  LineSession idle;
  EXPECT_EQ(idle.run("W $D(^KI) X " + quoted("F i=1:1:300 S ^KI(i)=i")), "1");
  const pid_t idle_pid = idle.engine.pid();
  ASSERT_EQ(::kill(idle_pid, SIGKILL), 0);
  idle.engine.wait();
  EXPECT_EQ(x_output("TSTART  S ^KT=1 TCOMMIT  W $TL,^KT"), "01") << "a commit after the kill";

  // Killed at whatever point of its loop it has reached.
  constexpr int kBusy = 4;
  std::vector<pid_t> busy_pids;
  for (int k = 1; k <= kBusy; ++k) {
    const std::string g = "^KB" + std::to_string(k);
    EngineProcess busy(std::vector<std::string>{"-x", "S " + g + "=0 F i=1:1 S " + g + "(i)=i W:i=2000 \"going\",!"});
    ASSERT_TRUE(busy.read_until("going")) << busy.out;
    busy_pids.push_back(busy.pid());
    ASSERT_EQ(::kill(busy.pid(), SIGKILL), 0);
    busy.wait();
    EXPECT_EQ(x_output("TSTART  S ^KT=" + std::to_string(k + 1) + " TCOMMIT  W $TL,^KT"), "0" + std::to_string(k + 1));
  }

  const ReadJournal journal = read_journal();
  EXPECT_EQ(journal.faults, "");
  std::vector<std::string> idle_expected;
  for (int i = 1; i <= 300; ++i) idle_expected.push_back("11 KI " + std::to_string(i));
  EXPECT_EQ(records_of(journal, idle_pid, {"KI"}), idle_expected);
  for (int k = 1; k <= kBusy; ++k) {
    const std::string name = "KB" + std::to_string(k);
    const std::vector<std::string> seen = records_of(journal, busy_pids[size_t(k - 1)], {name});
    // Its records are 11 KBk 0 (the root), 1, 2, ... up to its last whole one; the
    // database holds at most the one change more whose record was not finished.
    long bad = 0;
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i] != "11 " + name + " " + std::to_string(i)) ++bad;
    EXPECT_EQ(bad, 0) << name;
    EXPECT_GT(seen.size(), 2000u) << name;
    const std::string nodes =
        x_output("S c=0,r=\"^" + name + "\" X " + quoted("F  S r=$Q(@r) Q:r=\"\"  S c=c+1") + " W c");
    const long records = long(seen.size()) - 1, in_database = std::atol(nodes.c_str());
    EXPECT_TRUE(in_database == records || in_database == records + 1)
        << name << ": " << in_database << " nodes, " << records << " records";
  }
  expect_sound();
}

// ---------------------------------------------------------------------------------------
// KILLs of a global of three levels (two of pointer blocks), journalled and not: a
// subtree that spans hundreds of data blocks between two that stay, with long values
// among its nodes, then the whole global. The tree checks sound with no block left in
// use that nothing reaches (a long value's chain included), what stays is whole, and a
// journalled KILL has one record per node in key order, each with its node's whole key
// and the value it removed.

struct KillBigGlobalTest : ConcurrentGlobalsTest, ::testing::WithParamInterface<bool> {
  void SetUp() override {
    std::filesystem::remove_all(test_installation().home + "journal-order");
    StorageOptions options = default_storage();
    options.pages = 1024;
    options.databases[0].journal = GetParam();
    start(options, "[Journal]\r\nJournalDir=journal-order\r\nJournalCache=1\r\n");
  }
};

INSTANTIATE_TEST_SUITE_P(JournalOnAndOff, KillBigGlobalTest, ::testing::Bool());

constexpr int kBigKillNodes = 2000;  // below each first subscript
constexpr int kBigKillLongEvery = 7;  // ^KB(a,b,"L") a long value for every 7th b

// Nodes of ^KB, "count/sum of values without spaces/sum of lengths".
std::string big_kill_contents() {
  return EngineTest::x_output(
      "S (n,s,l)=0,r=\"^KB\" S:$D(^KB)#2 n=1 F  S r=$Q(@r) Q:r=\"\"  S n=n+1,s=s+$TR(@r,\" \"),l=l+$L(@r)\n"
      "W n,\"/\",s,\"/\",l");
}

std::string big_kill_expected(const std::vector<int>& firsts) {
  long long n = 0, sum = 0, length = 0;
  for (const int a : firsts) {
    (void)a;
    for (int b = 1; b <= kBigKillNodes; ++b) {
      n += 1 + (b % kBigKillLongEvery == 1 ? 1 : 0);
      sum += b * (b % kBigKillLongEvery == 1 ? 2 : 1);
      length += 900 + (b % kBigKillLongEvery == 1 ? 9000 : 0);
    }
  }
  return std::to_string(n) + "/" + std::to_string(sum) + "/" + std::to_string(length);
}

TEST_P(KillBigGlobalTest, KillsOfABigGlobalLeaveASoundTreeAndJournalEveryNodeWithItsValue) {
  const bool journal = GetParam();
  const CheckReport before = db_check(0);
  const std::string each = "F b=1:1:" + std::to_string(kBigKillNodes) + " S ^KB(a,b)=$J(b,900) S:b#" +
                           std::to_string(kBigKillLongEvery) + "=1 ^KB(a,b,\"L\")=$J(b,9000)";
  x_output("F a=1:1:3 " + each);
  x_output("S ^KB(2)=\"top\"");
  CheckReport loaded = db_check(0);
  ASSERT_TRUE(loaded.sound()) << loaded.text();
  ASSERT_EQ(loaded.globals.size(), 1u);
  EXPECT_GE(loaded.globals[0].depth, 3) << "two levels of pointer blocks";

  EngineProcess subtree({"-x", "K ^KB(2) W \"killed\""});
  const pid_t subtree_pid = subtree.pid();
  EXPECT_EQ(subtree.finish().out, "killed");
  EXPECT_EQ(big_kill_contents(), big_kill_expected({1, 3})) << "what lies around the subtree stays whole";
  CheckReport killed = db_check(0);
  EXPECT_TRUE(killed.sound()) << killed.text();

  EngineProcess whole({"-x", "K ^KB W $D(^KB)"});
  const pid_t whole_pid = whole.pid();
  EXPECT_EQ(whole.finish().out, "0");
  const CheckReport report = expect_sound();
  EXPECT_TRUE(report.globals.empty());
  // The data file grew by whole MBs, each with a map of its own: nothing else stays in use.
  EXPECT_EQ(report.in_use - before.in_use, (report.blocks - before.blocks) / kBlocksPerMb) << report.blocks;

  const ReadJournal read = read_journal();
  EXPECT_EQ(read.faults, "");
  // The records of each KILL: the values it removed, in the order of its records.
  const auto removed_by = [&read](pid_t pid) {
    std::vector<std::string> values;
    for (const ReadRecord& r : read.records)
      if (r.pid == uint32_t(pid) && r.name == "KB")
        values.push_back(r.kind == jrn_kill_node ? r.removed : "kind " + std::to_string(r.kind));
    return values;
  };
  std::vector<std::string> subtree_values = {"top"}, whole_values;
  const auto padded = [](int b, int width) {
    const std::string digits = std::to_string(b);
    return std::string(size_t(width) - digits.size(), ' ') + digits;
  };
  for (int b = 1; b <= kBigKillNodes; ++b) {
    subtree_values.push_back(padded(b, 900));
    if (b % kBigKillLongEvery == 1) subtree_values.push_back(padded(b, 9000));
  }
  for (const int a : {1, 3}) {
    (void)a;
    for (int b = 1; b <= kBigKillNodes; ++b) {
      whole_values.push_back(padded(b, 900));
      if (b % kBigKillLongEvery == 1) whole_values.push_back(padded(b, 9000));
    }
  }
  if (!journal) {
    subtree_values.clear();
    whole_values.clear();
  } else {
    // The KILL of a global without a value at its root journals the root first.
    whole_values.insert(whole_values.begin(), "kind " + std::to_string(jrn_kill));
  }
  EXPECT_EQ(first_difference(removed_by(subtree_pid), subtree_values), "");
  EXPECT_EQ(first_difference(removed_by(whole_pid), whole_values), "");
  // Each KILL record names its node's whole key: the SETs replayed with the KILLs leave
  // nothing of the global.
  if (journal) {
    EXPECT_EQ(replayed_content(replayed(read, "KB"), "KB"), "^KB=0/0;");
  }
}

// KILLs of a global of three subscripts whose data blocks mostly hold no long value, so
// that their entries share one or two subscripts with their base keys in turn, with a
// few long values among them: the subtree of one first subscript, then the whole global.
// The database checks sound with every block free. Journalled, applying every record in
// order, each KILL record names a node the SETs before it made, with the value it holds
// then, and nothing is left; unjournalled, there is no record.
TEST_P(KillBigGlobalTest, KillsJournalEachNodesWholeKeyWithTheValueItHeld) {
  const bool journal = GetParam();
  const CheckReport before = db_check(0);
  x_output("F a=1:1:40 S ^KT(a)=a F b=1:1:80 S ^KT(a,b)=$J(b,30) F c=1:1:12 S ^KT(a,b,c)=$J(a*b+c,120)");
  x_output("F a=9,23 F b=5,40 S ^KT(a,b,\"L\")=$J(b,5000)");
  const CheckReport loaded = db_check(0);
  ASSERT_TRUE(loaded.sound()) << loaded.text();
  ASSERT_EQ(loaded.globals.size(), 1u);
  EXPECT_GE(loaded.globals[0].depth, 3) << "two levels of pointer blocks";
  // Integers, so that the replay's sum settles every value.
  const std::string node_sum = "S (n,s)=0,r=\"^KT\" F  S r=$Q(@r) Q:r=\"\"  S n=n+1,s=s+$L(@r)+@r\n";
  EXPECT_EQ(x_output("K ^KT(9) " + node_sum + "W n"), std::to_string(39 * (1 + 80 * 13) + 2));
  EXPECT_EQ(x_output("K ^KT W $D(^KT)"), "0");
  const CheckReport report = expect_sound();
  EXPECT_TRUE(report.globals.empty());
  EXPECT_EQ(report.in_use - before.in_use, (report.blocks - before.blocks) / kBlocksPerMb) << report.blocks;

  const ReadJournal read = read_journal();
  EXPECT_EQ(read.faults, "");
  std::map<std::string, std::string> nodes;
  long kills = 0, wrong = 0;
  std::string first_wrong;
  for (const ReadRecord& r : read.records) {
    // The KILL of the whole global journals its valueless root first.
    if (r.name != "KT" || r.kind == jrn_kill) continue;
    if (r.kind != jrn_kill_node) {
      nodes[r.key] = r.value;
      continue;
    }
    ++kills;
    const auto at = nodes.find(r.key);
    if (at == nodes.end() || at->second != r.removed) {
      if (++wrong == 1) first_wrong = "record " + std::to_string(kills) + " removes \"" + r.removed + "\"";
    } else {
      nodes.erase(at);
    }
  }
  EXPECT_EQ(wrong, 0) << first_wrong;
  EXPECT_EQ(kills, journal ? 40 * (1 + 80 * 13) + 4 : 0);
  EXPECT_TRUE(nodes.empty()) << nodes.size() << " nodes left by the replay";
}

// KILLs of globals of three levels in a database without long values, where one that
// journals nothing frees whole data blocks unread, and in one with long values, set after
// such KILLs had looked for them, where their chains must go too: the subtree, then the
// rest; each leaves the tree sound and every block free again.
TEST_P(KillBigGlobalTest, KillsWithAndWithoutLongValuesInTheDatabaseFreeEveryBlock) {
  const CheckReport before = db_check(0);
  const struct {
    const char* global;
    const char* more;  // SETs after each node's
  } cases[] = {
      {"^KN", ""},
      {"^KL", " S:b#7=1 ^KL(a,b,\"L\")=$J(b,9000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.global);
    const std::string g = c.global;
    x_output("F a=1:1:3 F b=1:1:2000 S " + g + "(a,b)=$J(b,900)" + c.more);
    const CheckReport loaded = db_check(0);
    ASSERT_TRUE(loaded.sound()) << loaded.text();
    ASSERT_EQ(loaded.globals.size(), 1u);
    EXPECT_GE(loaded.globals[0].depth, 3) << "two levels of pointer blocks";
    EXPECT_EQ(x_output("K " + g + "(2) W $D(" + g + "(1)),$D(" + g + "(2)),$D(" + g + "(3))"), "10010");
    const CheckReport killed = db_check(0);
    EXPECT_TRUE(killed.sound()) << killed.text();
    EXPECT_EQ(x_output("K " + g + " W $D(" + g + ")"), "0");
    const CheckReport report = db_check(0);
    EXPECT_TRUE(report.sound()) << report.text();
    // The data file grew by whole MBs, each with a map of its own: nothing else stays in use.
    EXPECT_EQ(report.in_use - before.in_use, (report.blocks - before.blocks) / kBlocksPerMb) << report.blocks;
  }
  expect_sound();
}

// ---------------------------------------------------------------------------------------
// Records built in place in the buffer, in the chunk a session appends to under its
// stripes, mixed with records too long for a chunk: long values (1000 bytes, and the
// longest string, 32767 bytes, whose record no chunk holds) reach the files whole and in
// the order of the changes, a change that repeats the session's last record byte for byte
// (a SET of a node to the value it holds) leaves one record however often it comes, and
// a restore replays the records to what the session left.

// $J(i,width) as the engine writes it.
std::string justified(long i, size_t width) {
  const std::string digits = std::to_string(i);
  return std::string(width - digits.size(), ' ') + digits;
}

TEST_F(JournalOrderTest, RecordsBuiltInTheBufferReachTheFilesWholeInOrderAndARepeatOfTheLastOnce) {
  constexpr int kLong = 200, kLongest = 24, kRepeats = 5;
  const std::vector<std::string> globals = {"^PV", "^PW", "^PX"};
  x_output("S ^PX=0");
  take_backup("placed.bak");
  const std::string line =
      "X " + quoted("F i=1:1:" + std::to_string(kLong) + " S ^PV(i)=$J(i,1000) S:i#50=0 x=$I(^PX)") + " X " +
      quoted("F k=1:1:" + std::to_string(kRepeats) + " S ^PV(7)=$J(7,1000)") + " X " +
      quoted("F i=1:1:" + std::to_string(kLongest) + " S ^PW(i)=$J(i,32767),^PW(i,0)=i") +
      " S ^PV(8)=$J(8,999)_\"z\" W \"done\"";
  EngineProcess session(std::vector<std::string>{"-x", line});
  const pid_t pid = session.pid();
  const EngineResult r = session.finish();
  ASSERT_TRUE(r.exit.success() && r.out == "done") << r.out << log_text();

  std::vector<std::string> expected;
  for (long i = 1; i <= kLong; ++i) {
    expected.push_back("11 PV " + justified(i, 1000));
    if (i % 50 == 0) expected.push_back("5 PX " + std::to_string(i / 50));
  }
  // The first SET of ^PV(7) to its value is a delta changing nothing; its repeats are that
  // record again.
  expected.push_back("12 PV " + justified(7, 1000));
  for (long i = 1; i <= kLongest; ++i) {
    expected.push_back("11 PW " + justified(i, 32767));
    expected.push_back("11 PW " + std::to_string(i));
  }
  expected.push_back("12 PV " + justified(8, 999) + "z");
  const ReadJournal journal = read_journal();
  EXPECT_EQ(journal.faults, "");
  EXPECT_EQ(first_difference(records_of(journal, pid, {"PV", "PW", "PX"}), expected), "");

  const std::string live = x_output(dump_line(globals));
  restore_with_journal("placed.bak");
  EXPECT_EQ(x_output(dump_line(globals)), live);
  expect_sound();
}

// ---------------------------------------------------------------------------------------
// Records whose fields take every short length: global names of 1 to 20 bytes, string
// subscripts of 1 to 41 and values of 0 to 40 bytes, SET new, then single nodes killed
// with their values and whole globals killed (the KILL's run of node records), reach the
// files byte for byte, and a restore replays them to what the session left.

// What a process's records of the globals say, each "kind name value|removed".
std::vector<std::string> fields_of(const ReadJournal& journal, pid_t pid) {
  std::vector<std::string> out;
  for (const ReadRecord& r : journal.records)
    if (r.pid == uint32_t(pid) && !r.name.empty()) out.push_back(std::to_string(r.kind) + " " + r.name + " " +
                                                                 r.value + "|" + r.removed);
  return out;
}

TEST_F(JournalOrderTest, FieldsOfEveryShortLengthReachTheFilesByteForByte) {
  constexpr int kNames = 20, kLengths = 40;
  const std::string names = "QRSTUVWXYZQRSTUVWXYZ", letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO";
  std::vector<std::string> globals;
  for (int n = 1; n <= kNames; ++n) globals.push_back("^" + names.substr(0, n));
  take_backup("fields.bak");
  const std::string each = "F n=1:1:" + std::to_string(kNames) + " S g=\"^\"_$E(names,1,n) F l=0:1:" +
                           std::to_string(kLengths);
  const std::string line = "S names=" + quoted(names) + ",s=" + quoted(letters) + " X " +
                           quoted(each + " S @g@($E(s,1,l+1))=$E(s,1,l)") + " X " +
                           quoted(each + " K:l#2 @g@($E(s,1,l+1))") + " X " +
                           quoted("F n=1:2:" + std::to_string(kNames) + " K @(\"^\"_$E(names,1,n))") + " W \"done\"";
  EngineProcess session(std::vector<std::string>{"-x", line});
  const pid_t pid = session.pid();
  const EngineResult r = session.finish();
  ASSERT_TRUE(r.exit.success() && r.out == "done") << r.out << log_text();

  std::vector<std::string> expected;
  for (int n = 1; n <= kNames; ++n)
    for (int l = 0; l <= kLengths; ++l) expected.push_back("11 " + names.substr(0, n) + " " + letters.substr(0, l) + "|");
  for (int n = 1; n <= kNames; ++n)
    for (int l = 1; l <= kLengths; l += 2) expected.push_back("7 " + names.substr(0, n) + " |" + letters.substr(0, l));
  for (int n = 1; n <= kNames; n += 2) {
    // The root, which holds no value, then every node left, in the order of its key.
    expected.push_back("10 " + names.substr(0, n) + " |");
    for (int l = 0; l <= kLengths; l += 2) expected.push_back("7 " + names.substr(0, n) + " |" + letters.substr(0, l));
  }
  const ReadJournal journal = read_journal();
  EXPECT_EQ(journal.faults, "");
  EXPECT_EQ(first_difference(fields_of(journal, pid), expected), "");

  const std::string live = x_output(dump_line(globals));
  EXPECT_NE(live, "");
  restore_with_journal("fields.bak");
  EXPECT_EQ(x_output(dump_line(globals)), live);
  expect_sound();
}

}  // namespace
}  // namespace kovra::test
