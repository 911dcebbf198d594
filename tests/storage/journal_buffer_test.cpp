// The shared journal buffer and its records: the bytes of every kind, the delta form of
// a replaced string, the journal-on flag, the duplicate rule, the wait for room that
// must not lose a record, the durable position, appends of several processes, and the
// records of a KILL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/rt_reftext.h"
#include "engine/runtime/vars/kvr_global.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/btree/db_gbl_map.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/journal/db_journal_put.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/process.h"
#include "tests/storage/gbl_tree_fixture.h"
#include "tests/support/journal_buffer.h"
#include "tests/support/journal_writes.h"
#include "tests/support/probe_runner.h"
#include "tests/support/process_state.h"
#include "tests/support/swapped_upcall.h"

namespace kovra::test {
namespace {

constexpr int64_t kTid = 0x0102030405060708;

std::string le16(uint32_t x) { return {char(x & 0xff), char((x >> 8) & 0xff)}; }
std::string le32(uint32_t x) { return le16(x & 0xffff) + le16(x >> 16); }
std::string le64(uint64_t x) { return le32(uint32_t(x)) + le32(uint32_t(x >> 32)); }
// A counted string: the Value form of a string and the pieces of a delta record.
std::string counted(const std::string& s) { return le16(uint32_t(s.size())) + s; }

std::string head(uint32_t length, uint32_t kind, int64_t tid, uint32_t pid = uint32_t(platform_process_id())) {
  return le32(length) + le32(kind) + le32(pid) + le64(uint64_t(tid));
}

// R of a reference: namespace, name, count and the encoded subscripts.
std::string reference(const std::string& nspace, const std::string& name, const std::vector<std::string>& subs) {
  const TestKey key = key_of(subs);
  return counted(nspace) + counted(name) + char(subs.size()) +
         std::string(reinterpret_cast<const char*>(key.bytes), key.length);
}

RefRecord& ref_of(const std::string& text) {
  return *rt_var_ref(rt_linear_parse_ref(rt_var_push_bytes(text.size(), text.data())));
}

// A value from its tagged text (test::make, which the fixtures' make hides).
const Value* val(const std::string& written) { return make(written); }

// The front of a KILL's records as the KILL prepares it from its reference.
JournalGlobal global_of(const RefRecord& ref) {
  JournalGlobal global;
  db_journal_prepare_global(global, ref);
  return global;
}

// A KILL's record of the reference's own node.
void write_kill(const RefRecord& ref, const Value* removed) {
  TestKey key;
  key.length = rt_gbl_key_from_ref(ref, key.bytes);
  db_journal_write_kill(global_of(ref), key.bytes, ref.count, removed);
}

bool is_data_kind(uint32_t kind) { return std::set<uint32_t>{4, 7, 10, 11, 12, 13}.count(kind) != 0; }

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t x;
  std::memcpy(&x, bytes.data() + at, sizeof x);
  return x;
}
uint16_t u16_at(const std::string& bytes, size_t at) {
  uint16_t x;
  std::memcpy(&x, bytes.data() + at, sizeof x);
  return x;
}

// Walks framed records forwards by the leading lengths, checking each trailing copy;
// returns the records without their trailers.
std::vector<std::string> framed_records(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    const uint32_t length = u32_at(bytes, at);
    if (length < 20 || at + length + 4 > bytes.size()) {
      ADD_FAILURE() << "a record of " << length << " bytes at " << at << " overruns " << bytes.size();
      break;
    }
    EXPECT_EQ(u32_at(bytes, at + length), length) << "trailing copy at " << at;
    out.push_back(bytes.substr(at, length));
    at += length + 4;
  }
  return out;
}

std::string buffer_bytes() { return journal_bytes(); }

std::vector<std::string> stored() { return framed_records(buffer_bytes()); }

// Takes everything out of the buffer as the journal daemon does.
std::string drain() {
  mutex_acquire(mutex_journal);
  const std::string bytes = buffer_bytes();
  db_journal_consume(uint32_t(bytes.size()));
  mutex_release(mutex_journal);
  return bytes;
}

std::atomic_ref<int32_t> raised_word(int slot) {
  return std::atomic_ref<int32_t>(rt_event_table_open(db_config_database_count())->fixed[slot].raised);
}

// Leaves the buffer room for `room` bytes of records (and the byte always left free),
// then runs `append` while a thread takes everything out as the daemon does once asked
// to drain. Returns what that drain took.
std::string drained_while_appending(uint32_t room, const std::function<void()>& append) {
  JournalBuffer* b = db_journal_buffer();
  std::memset(b->records, 0, b->capacity - room - 1);
  journal_fill_to(b->capacity - room - 1);
  raised_word(ev_jd_flush).store(0);
  std::string drained;
  std::thread daemon([&] {
    EXPECT_TRUE(eventually([&] { return raised_word(ev_jd_flush).load() == 1; })) << "the daemon is asked to drain";
    drained = drain();
  });
  append();
  daemon.join();
  return drained;
}

// Takes a pending wake-up of a single slot.
bool take_wake(int slot) {
  int32_t raised = 1;
  return raised_word(slot).compare_exchange_strong(raised, 0);
}

// "7 USER X(1,2)=s:a": kind, reference and value of a data record.
std::string show_data_record(const std::string& r) {
  size_t at = 20;
  const auto text = [&] {
    const uint16_t n = u16_at(r, at);
    std::string s = r.substr(at + 2, n);
    at += 2 + n;
    return s;
  };
  const std::string nspace = text();
  const std::string name = text();
  const int count = static_cast<unsigned char>(r[at++]);
  const auto* key = reinterpret_cast<const uint8_t*>(r.data() + at);
  at += rt_gbl_key_length(count, key);
  std::string out = std::to_string(u32_at(r, 4)) + " " + nspace + " " + name + show_key(key, count);
  if (at < r.size()) {
    const StringStackMark mark;
    out += '=';
    out += show(rt_var_at(r.data() + at));
  }
  return out;
}

int64_t tid_of(const std::string& r) {
  int64_t x;
  std::memcpy(&x, r.data() + 12, sizeof x);
  return x;
}

class JournalBufferTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    set_current_namespace("USER");
    ProcessContext& c = rt_name_utils_context();
    c.transaction_id = kTid;
    c.tlevel = 2;
    c.journal_on = 1;
    drain();
  }
};

// Every writer once, against the record bytes built here field by field.
struct WriterRow {
  const char* what;
  std::function<void()> write;
  std::string expected;
  bool batched = true;  // collected by a live JournalBatch (the marker is appended at once)
};

std::vector<WriterRow> writer_rows() {
  const std::string r = reference("USER", "X", {"i:1", "ab"});
  const uint32_t n = uint32_t(r.size());
  const auto x = []() -> RefRecord& { return ref_of("^X(1,\"ab\")"); };
  return {
      {"tstart", [] { db_journal_write_tstart(); }, head(20, 1, kTid)},
      {"nested tstart", [] { db_journal_write_tstart_nested(3); }, head(24, 2, kTid) + le32(3)},
      {"set, ab to cd",
       [=] { db_journal_write_set_replace(test::journal_reference(x()), val("ab"), val("cd")); },
       head(20 + n + 8, 4, kTid) + r + counted("ab") + counted("cd")},
      {"set, number to string",
       [=] { db_journal_write_set_replace(test::journal_reference(x()), val("i:5"), val("abcdef")); },
       head(20 + n + 6 + 8, 4, kTid) + r + le16(0xffff) + le32(5) + counted("abcdef")},
      {"increment", [=] { db_journal_write_increment(test::journal_reference(x()), val("i:7")); },
       head(20 + n + 6, 5, kTid) + r + le16(0xffff) + le32(7)},
      {"tcommit", [] { db_journal_write_tcommit(); }, head(24, 6, kTid) + le32(2)},
      {"kill node", [=] { write_kill(x(), val("v")); },
       head(20 + n + 3, 7, kTid) + r + counted("v")},
      {"rollback mark", [] { db_journal_write_rollback_mark(uint32_t(platform_process_id()), kTid); },
       head(20, 8, kTid)},
      {"rollback mark of a dead process", [] { db_journal_write_rollback_mark(4242, 77); }, head(20, 8, 77, 4242)},
      {"kill", [=] { write_kill(x(), nullptr); }, head(20 + n, 10, kTid) + r},
      {"set new", [=] { db_journal_write_set_new(test::journal_reference(x()), val("new")); },
       head(20 + n + 5, 11, kTid) + r + counted("new")},
      {"set, abcdef to abXdef",
       [=] { db_journal_write_set_replace(test::journal_reference(x()), val("abcdef"), val("abXdef")); },
       head(20 + n + 8 + 7, 12, kTid) + r + counted("ab") + counted("c") + counted("X") + counted("def")},
      {"set bit", [=] { db_journal_write_set_bit(test::journal_reference(x()), 9, 0, 1); },
       head(26 + n, 13, kTid) + le32(9) + std::string{'\0', '\1'} + r},
      {"marker", [] { ASSERT_TRUE(db_journal_try_write_marker()); }, head(20, 14, 0), false},
      {"backup mark", [] { db_journal_write_backup_mark(2, 0x1122334455667788, 5, 3, 2026); },
       head(41, 15, 0) + '\2' + le64(0x1122334455667788) + std::string("05.03.2026\0\0", 12)},
  };
}

TEST_F(JournalBufferTest, EveryKindHasItsBytes) {
  for (const WriterRow& row : writer_rows()) {
    const StringStackMark mark;
    const uint64_t before = db_journal_position();
    row.write();
    EXPECT_EQ(stored(), std::vector<std::string>{row.expected}) << row.what;
    EXPECT_EQ(db_journal_position() - before, row.expected.size() + 4) << row.what << ": the framed size counts";
    drain();
  }
}

TEST_F(JournalBufferTest, ReferenceTakesItsNamespaceOrTheCurrentOneAndGivenKeysAsTheyAre) {
  const StringStackMark mark;
  const TestKey key = key_of({"i:1", "s:b", "i:-2.5"});
  struct {
    const char* what;
    std::function<void()> write;
    std::string r;
  } rows[] = {
      {"extended", [] { write_kill(ref_of("^|\"TEMP\"|Y(\"a\")"), nullptr); },
       reference("TEMP", "Y", {"a"})},
      {"current namespace", [] { write_kill(ref_of("^Y"), nullptr); }, reference("USER", "Y", {})},
      // A KILL of a subtree journals each descendant under the KILL's reference.
      {"key of a descendant", [&] { db_journal_write_kill(global_of(ref_of("^Y(1)")), key.bytes, key.count, nullptr); },
       reference("USER", "Y", {"i:1", "s:b", "i:-2.5"})},
  };
  for (const auto& row : rows) {
    row.write();
    EXPECT_EQ(stored(), std::vector<std::string>{head(20 + uint32_t(row.r.size()), 10, kTid) + row.r}) << row.what;
    drain();
  }
}

// The delta form: its fields, and that they rebuild both values.
TEST_F(JournalBufferTest, ReplacedStringsTakeTheDeltaFormOnlyWhenItIsNotLarger) {
  struct {
    std::string old_value, new_value;
    uint32_t kind;
    uint16_t p, a, b, s;
  } rows[] = {
      {"abcdef", "abXdef", 12, 2, 1, 1, 3},
      {"ab", "cd", 4, 0, 0, 0, 0},
      {"abcd", "abcd", 12, 4, 0, 0, 0},
      {"abc", "abcX", 4, 0, 0, 0, 0},      // p + s = 3
      {"abcd", "abcdX", 12, 4, 0, 1, 0},
      {"aXbcd", "aYbcd", 12, 1, 1, 1, 3},
      {"Xbcd", "Ybcd", 4, 0, 0, 0, 0},     // p + s = 3
      {"aaaaaa", "aaaa", 12, 4, 2, 0, 0},  // the trailing run may not reuse the leading one
      {"aaaa", "aaaaaa", 12, 4, 0, 2, 0},
      {"", "", 4, 0, 0, 0, 0},
      {"", "abcd", 4, 0, 0, 0, 0},
  };
  const std::string r = reference("USER", "X", {"i:1", "ab"});
  for (const auto& row : rows) {
    const StringStackMark mark;
    const std::string label = row.old_value + " -> " + row.new_value;
    db_journal_write_set_replace(test::journal_reference(ref_of("^X(1,\"ab\")")), val("s:" + row.old_value),
                                 val("s:" + row.new_value));
    const std::vector<std::string> records = stored();
    drain();
    ASSERT_EQ(records.size(), 1u) << label;
    const std::string& rec = records[0];
    ASSERT_EQ(u32_at(rec, 4), row.kind) << label;
    ASSERT_EQ(rec.substr(20, r.size()), r) << label;
    if (row.kind == 4) {
      EXPECT_EQ(rec.substr(20 + r.size()), counted(row.old_value) + counted(row.new_value)) << label;
      continue;
    }
    size_t at = 20 + r.size();
    std::string pieces[4];
    for (std::string& piece : pieces) {
      piece = rec.substr(at + 2, u16_at(rec, at));
      at += 2 + piece.size();
    }
    EXPECT_EQ(at, rec.size()) << label;
    EXPECT_EQ((std::vector<size_t>{pieces[0].size(), pieces[1].size(), pieces[2].size(), pieces[3].size()}),
              (std::vector<size_t>{row.p, row.a, row.b, row.s}))
        << label;
    EXPECT_EQ(pieces[0] + pieces[1] + pieces[3], row.old_value) << label;
    EXPECT_EQ(pieces[0] + pieces[2] + pieces[3], row.new_value) << label;
  }
}

TEST_F(JournalBufferTest, JournalOffSilencesOnlyTheDataRecords) {
  rt_name_utils_context().journal_on = 0;
  for (const WriterRow& row : writer_rows()) {
    const StringStackMark mark;
    row.write();
    const uint32_t kind = u32_at(row.expected, 4);
    EXPECT_EQ(stored().size(), is_data_kind(kind) ? 0u : 1u) << row.what;
    drain();
  }
}

TEST_F(JournalBufferTest, OnlyAProcesssImmediateRepeatOfADataRecordIsDropped) {
  for (const WriterRow& row : writer_rows()) {
    const StringStackMark mark;
    row.write();
    row.write();
    const uint32_t kind = u32_at(row.expected, 4);
    EXPECT_EQ(stored(), std::vector<std::string>(is_data_kind(kind) ? 1 : 2, row.expected)) << row.what;
    drain();
  }

  const StringStackMark mark;
  const auto set = [](const char* value) {
    db_journal_write_set_new(test::journal_reference(ref_of("^X(1)")), val(value));
  };
  set("a");
  set("b");
  set("a");
  EXPECT_EQ(stored().size(), 3u) << "a repeat with a record between is kept";
  drain();

  // The same record of another process.
  set("a");
  std::string other = stored().at(0);
  const uint32_t pid = uint32_t(platform_process_id()) + 1;
  std::memcpy(other.data() + 8, &pid, sizeof pid);
  db_journal_append(reinterpret_cast<const unsigned char*>(other.data()));
  set("a");
  EXPECT_EQ(stored().size(), 3u) << "the process id is part of the comparison";
}

// A record that would fill the capacity exactly waits for the daemon, without obeying a
// safe point or a Ctrl-C: its change is made already. Both stay pending.
TEST_F(JournalBufferTest, FullBufferWaitsForRoomAndLeavesRequestsPending) {
  static std::atomic<int> safe_points{0};
  const test::SwappedUpcall counting(db_safe_point_upcall, [] { ++safe_points; });
  JournalBuffer* b = db_journal_buffer();
  const uint32_t framed = 20 + 4;

  journal_fill_to(b->capacity - framed - 1);
  db_journal_write_tstart();
  EXPECT_EQ(journal_used(), b->capacity - 1) << "one byte left free: stored";
  drain();

  std::memset(b->records, 0, b->capacity - framed);
  journal_fill_to(b->capacity - framed);
  raised_word(ev_jd_flush).store(0);
  interrupt_flag() = true;
  // Built here: the writers' record area belongs to the main thread.
  const std::string record = head(20, 1, kTid);
  std::atomic<bool> done{false};
  std::atomic<pid_t> appender_tid{0};
  std::thread appender([&] {
    appender_tid = gettid();
    db_journal_append(reinterpret_cast<const unsigned char*>(record.data()));
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return raised_word(ev_jd_flush).load() == 1; })) << "the daemon is asked to drain";
  EXPECT_TRUE(eventually([&] { return appender_tid != 0 && test::thread_state(appender_tid) == 'S'; }));
  EXPECT_FALSE(done) << "a record filling the capacity exactly must wait";
  EXPECT_FALSE(db_journal_try_write_marker()) << "the daemon's marker does not wait";

  mutex_acquire(mutex_journal);
  db_journal_consume(b->capacity - framed);
  mutex_release(mutex_journal);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  appender.join();
  EXPECT_EQ(stored(), std::vector<std::string>{head(20, 1, kTid)});
  EXPECT_TRUE(interrupt_flag()) << "the Ctrl-C is left for the next check";
  EXPECT_EQ(safe_points.load(), 0);
  EXPECT_TRUE(db_journal_try_write_marker());
  EXPECT_EQ(stored().back(), head(20, 14, 0));
}

// A batch stores nothing until it ends, then the same records as the writers alone
// would, in order, under the same duplicate rule; a run the collecting area cannot hold
// goes in pieces as it is built; a run the buffer cannot hold stores what has room and
// waits for the daemon for the rest.
TEST_F(JournalBufferTest, BatchStoresTheRecordsOfTheWritersAloneInOrder) {
  std::vector<std::string> alone;
  {
    const JournalBatch batch;
    for (const WriterRow& row : writer_rows()) {
      if (!row.batched) continue;
      const StringStackMark mark;
      row.write();
      row.write();
      alone.push_back(row.expected);
      if (!is_data_kind(u32_at(row.expected, 4))) alone.push_back(row.expected);
    }
    EXPECT_TRUE(stored().empty()) << "nothing before the batch ends";
  }
  EXPECT_EQ(stored(), alone);
  drain();

  // Kill records of 300-byte values: more than the collecting area holds.
  constexpr int kMany = 2000;
  const std::string value(300, 'v');
  size_t early = 0;
  {
    const JournalBatch outer;
    const JournalBatch inner;  // nested: only the outermost end appends
    for (int i = 1; i <= kMany; ++i) {
      const StringStackMark mark;
      write_kill(ref_of("^X(" + std::to_string(i) + ")"), val(value));
    }
    early = stored().size();
  }
  EXPECT_GT(early, 0u) << "the area filled: earlier pieces went as they were built";
  EXPECT_LT(early, size_t(kMany));
  const std::vector<std::string> records = stored();
  ASSERT_EQ(records.size(), size_t(kMany));
  for (int i = 1; i <= kMany; ++i)
    EXPECT_EQ(show_data_record(records[size_t(i - 1)]), "7 USER X(" + std::to_string(i) + ")=s:" + value);
  drain();

  // Room for two of five records: two are stored, the rest wait for the drain.
  const uint32_t framed = 24 + 4;
  const std::string drained = drained_while_appending(2 * framed, [] {
    const JournalBatch batch;
    for (int level = 1; level <= 5; ++level) db_journal_write_tstart_nested(level);
  });
  ASSERT_GE(drained.size(), 2 * framed);
  EXPECT_EQ(framed_records(drained.substr(drained.size() - 2 * framed)),
            (std::vector<std::string>{head(24, 2, kTid) + le32(1), head(24, 2, kTid) + le32(2)}));
  EXPECT_EQ(stored(), (std::vector<std::string>{head(24, 2, kTid) + le32(3), head(24, 2, kTid) + le32(4),
                                                head(24, 2, kTid) + le32(5)}));
}

// A KILL section's run, its records built with room for their trailing lengths and
// appended at once, stores the bytes its writer stores a record at a time; a first record
// equal to the last one stored is dropped; a run the buffer has room for in part stores
// the records that fit and waits for the daemon for the rest.
TEST_F(JournalBufferTest, AKillSectionsRunStoresWhatItsWriterStoresAlone) {
  const StringStackMark mark;
  const JournalGlobal global = global_of(ref_of("^X"));
  const auto value_of = [](int i) { return "v" + std::to_string(i); };
  JournalKillHeader header;
  db_journal_kill_header(header, global);
  // The run of nodes first..last of ^X, as a KILL section builds it: a node's key whole,
  // or its first bytes shared with a base key and the rest its own; its value apart, or
  // right after its own bytes, as an entry holds them.
  const auto run = [&](int first, int last) {
    std::vector<unsigned char> records(size_t(last - first + 1) * kJournalRecordLimit);
    unsigned char* end = records.data();
    for (int i = first; i <= last; ++i) {
      TestKey key;
      key.length = rt_gbl_key_from_ref(ref_of("^X(" + std::to_string(i) + ")"), key.bytes);
      const size_t front = i % 2 == 0 ? 0 : size_t(key.length) / 2;
      const Value* value = val(value_of(i));
      const auto* value_bytes = reinterpret_cast<const unsigned char*>(value);
      std::vector<unsigned char> entry(key.bytes + front, key.bytes + key.length);
      entry.insert(entry.end(), value_bytes, value_bytes + rt_var_size(value));
      const bool in_entry = i % 3 == 0;
      const unsigned char* own = in_entry ? entry.data() : key.bytes + front;
      const Value* removed = in_entry ? rt_var_at(entry.data() + key.length - front) : value;
      end = db_journal_put_kill(end, header,
                                JournalKillKey{1, front ? key.bytes : nullptr, front, own, key.length - front}, removed,
                                rt_var_size(removed));
    }
    records.resize(size_t(end - records.data()));
    return records;
  };
  const auto append = [](const std::vector<unsigned char>& records) {
    db_journal_write_framed(records.data(), records.size());
  };

  constexpr int kNodes = 40;
  for (int i = 1; i <= kNodes; ++i) write_kill(ref_of("^X(" + std::to_string(i) + ")"), val(value_of(i)));
  const std::vector<std::string> alone = stored();
  ASSERT_EQ(alone.size(), size_t(kNodes));
  drain();
  append(run(1, kNodes));
  EXPECT_EQ(stored(), alone);
  drain();

  write_kill(ref_of("^X(1)"), val(value_of(1)));
  append(run(1, kNodes));
  EXPECT_EQ(stored(), alone) << "the run's first record repeats the last one stored";
  drain();

  // Room for two of five records of one size.
  const uint32_t framed = uint32_t(alone[0].size()) + 4;
  const std::string drained = drained_while_appending(2 * framed, [&] { append(run(1, 5)); });
  ASSERT_GE(drained.size(), 2 * framed);
  EXPECT_EQ(framed_records(drained.substr(drained.size() - 2 * framed)),
            (std::vector<std::string>{alone[0], alone[1]}));
  EXPECT_EQ(stored(), (std::vector<std::string>{alone[2], alone[3], alone[4]}));
}

// mutex_journal held by another process: the append, which takes no lock, is stored
// and leaves a Ctrl-C pending.
TEST_F(JournalBufferTest, WaitForTheJournalMutexLeavesACtrlCPending) {
  RunningProbe holder;
  start_probe(holder, {"mutex-hold", "400", std::to_string(int(mutex_journal))});
  ASSERT_TRUE(holder.wait_for_line("ready"));
  interrupt_flag() = true;
  bounded([] { db_journal_write_tstart(); });
  EXPECT_EQ(stored(), std::vector<std::string>{head(20, 1, kTid)});
  EXPECT_TRUE(interrupt_flag());
}

// An appender killed inside its claim of space: the drain takes the records before the
// claim only, and records appended after it wait; once the appender has ended, the
// drain's next look voids the bytes it left unfinished as one padding record of its
// process (a record it copied whole stays), whether records came before the claim or
// none, and the rest drains whole and in order.
TEST_F(JournalBufferTest, AClaimLeftByAKilledAppenderIsVoidedOrKeptWhole) {
  const struct {
    const char* how;
    bool first;  // the claim is the buffer's first bytes
    uint32_t kind;
  } cases[] = {{"part", false, jrn_padding}, {"whole", false, jrn_set_new}, {"part", true, jrn_padding}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + (c.first ? ", first" : ""));
    std::vector<std::string> before;
    if (!c.first) {
      db_journal_write_tstart();
      before.push_back(head(20, 1, kTid));
    }
    RunningProbe claimer;
    start_probe(claimer, {"journal-claim", c.how});
    ASSERT_TRUE(claimer.wait_for_line("claimed"));
    const uint32_t pid = uint32_t(claimer.pid);
    db_journal_write_tstart_nested(7);
    EXPECT_EQ(stored(), before) << "nothing from the open claim on";
    claimer.kill_and_wait();
    const std::string body = c.kind == jrn_padding ? std::string(20, '\0') : std::string(20, 'x');
    std::vector<std::string> all = before;
    all.push_back(head(40, c.kind, 0, pid) + body);
    all.push_back(head(24, 2, kTid) + le32(7));
    EXPECT_EQ(stored(), all);
    drain();
  }
}

// An appender's chunk left open, its owner alive or killed, or left half sealed by a
// sealer that ended holding mutex_journal: the next hold of the space seals it, the
// record in it kept and its unused rest one padding record, and what is appended after
// it follows.
TEST_F(JournalBufferTest, AChunkLeftOpenIsSealedByTheNextHold) {
  const struct {
    const char* how;
    bool killed;
  } cases[] = {{"chunk-idle", false}, {"chunk-idle", true}, {"chunk-sealing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + (c.killed ? ", killed" : ""));
    RunningProbe claimer;
    start_probe(claimer, {"journal-claim", c.how});
    ASSERT_TRUE(claimer.wait_for_line("claimed"));
    const uint32_t pid = uint32_t(claimer.pid);
    if (c.killed) claimer.kill_and_wait();
    db_journal_write_tstart_nested(7);
    const std::vector<std::string> all{head(40, jrn_set_new, 0, pid) + std::string(20, 'x'),
                                       head(56, jrn_padding, 0, pid) + std::string(36, '\0'),
                                       head(24, 2, kTid) + le32(7)};
    EXPECT_EQ(stored(), all);
    drain();
    if (!c.killed) claimer.kill_and_wait();
  }
}

// A process killed while it held mutex_journal and the buffer's space: the next append
// finds the hold left, takes mutex_journal over from the dead and ends the hold.
TEST_F(JournalBufferTest, AHoldLeftByAKilledHolderIsTakenOver) {
  RunningProbe holder;
  start_probe(holder, {"journal-hold"});
  ASSERT_TRUE(holder.wait_for_line("held 1"));
  holder.kill_and_wait();
  bounded([] { db_journal_write_tstart(); });
  EXPECT_EQ(stored(), std::vector<std::string>{head(20, 1, kTid)});
}

// A journal daemon in a thread: serves each flush request as `answer` says for that
// request (1 done and durable, 0 done without making it durable, -1 failed).
class FakeJournalDaemon {
 public:
  explicit FakeJournalDaemon(std::vector<int> answers)
      : answers_(std::move(answers)), thread_([this] {
          size_t next = 0;
          while (!stop_ && next < answers_.size()) {
            if (!take_wake(ev_jd_flush)) {
              platform_sleep_ms(1);
              continue;
            }
            ++requests_;
            const int answer = answers_[next++];
            if (answer > 0) {
              mutex_acquire(mutex_journal);
              const JournalPending pending = db_journal_pending();
              db_journal_consume(pending.bytes);
              mutex_release(mutex_journal);
              db_journal_set_durable(pending.end_position);
            }
            rt_event_raise(answer < 0 ? ev_jd_failed : ev_jd_done);
          }
        }) {}
  ~FakeJournalDaemon() {
    stop_ = true;
    thread_.join();
  }
  int requests() const { return requests_; }

 private:
  std::vector<int> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST_F(JournalBufferTest, WaitForDurableEndsAtThePositionOrAtAFailure) {
  db_journal_write_tstart();
  const uint64_t first = db_journal_position();
  EXPECT_EQ(first - db_journal_control()->durable, 24u);
  {
    // The first answer is a flush that did not reach the position: ask again.
    FakeJournalDaemon daemon({0, 1});
    bool durable = false;
    bounded([&] { durable = db_journal_wait_durable(first); });
    EXPECT_TRUE(durable);
    EXPECT_EQ(daemon.requests(), 2);
    EXPECT_GE(db_journal_control()->durable, first);
  }
  raised_word(ev_jd_flush).store(0);
  EXPECT_TRUE(db_journal_wait_durable(first)) << "already durable";
  EXPECT_EQ(raised_word(ev_jd_flush).load(), 0) << "no flush asked for";

  db_journal_write_tcommit();
  {
    FakeJournalDaemon daemon({-1});
    bool durable = true;
    bounded([&] { durable = db_journal_wait_durable(db_journal_position()); });
    EXPECT_FALSE(durable) << "a failed flush is reported";
  }
  db_journal_set_durable(first - 1);
  EXPECT_GE(db_journal_control()->durable, first) << "durable never goes back";
}

// Three processes append big records into a buffer that fills while the test drains it
// as the journal daemon does: every record arrives once, each process's in its order.
TEST_F(JournalBufferTest, AppendsOfSeveralProcessesLoseAndReorderNothing) {
  constexpr int kRecords = 3000, kValueBytes = 1000, kProcesses = 3;
  const uint64_t start = db_journal_position();
  std::vector<std::future<ProbeResult>> runs;
  for (int i = 0; i < kProcesses; ++i)
    runs.push_back(std::async(std::launch::async, [] {
      return run_probe({"journal-append", std::to_string(kRecords), std::to_string(kValueBytes)});
    }));
  std::string drained;
  const auto all_done = [&] {
    for (auto& run : runs)
      if (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) return false;
    return true;
  };
  // 9 MB cannot fit into 4 MB before the first drain: the appenders wait for room.
  const JournalBuffer* b = db_journal_buffer();
  EXPECT_TRUE(eventually([&] { return db_journal_buffered() + 2 * kValueBytes >= b->capacity; }));
  platform_sleep_ms(50);
  EXPECT_FALSE(all_done());
  bool finished = false;
  while (!finished) {
    finished = all_done();
    platform_sleep_ms(50);  // slow enough for the buffer to fill now and then
    drained += drain();
  }
  for (auto& run : runs) {
    const ProbeResult r = run.get();
    EXPECT_TRUE(r.exit.success()) << r.err;
    EXPECT_EQ(r.out, "done\n");
  }
  EXPECT_EQ(db_journal_position() - start, drained.size()) << "every appended byte drained";
  std::map<uint32_t, std::vector<int>> seen;
  for (const std::string& rec : framed_records(drained)) {
    ASSERT_EQ(u32_at(rec, 4), uint32_t(jrn_set_new));
    const StringStackMark mark;
    const std::string shown = show_data_record(rec);
    // "11 USER J(<i>)=s:<i>...."
    const size_t open = shown.find('('), close = shown.find(')');
    const int i = std::stoi(shown.substr(open + 1, close - open - 1));
    EXPECT_EQ(shown.substr(close + 1, 3 + std::to_string(i).size() + 1), "=s:" + std::to_string(i) + ".");
    seen[u32_at(rec, 8)].push_back(i);
  }
  ASSERT_EQ(seen.size(), size_t(kProcesses));
  std::vector<int> expected(kRecords);
  for (int i = 0; i < kRecords; ++i) expected[i] = i + 1;
  for (const auto& [pid, order] : seen) EXPECT_TRUE(order == expected) << "process " << pid;
}

class JournalKillTest : public GblTreeTest {
 protected:
  void SetUp() override {
    GblTreeTest::SetUp();
    set_current_namespace("USER");
    rt_name_utils_context().journal_on = 1;
    drain();
  }

  static void gset(const std::string& text, const std::string& value) {
    const StringStackMark mark;
    RefRecord& ref = ref_of(text);
    db_gbl_map_database(ref, true);
    const int32_t database = db_config_namespace_index(ref.nspace);
    TestKey key;
    key.length = rt_gbl_key_from_ref(ref, key.bytes);
    key.count = ref.count;
    const CacheSection section(kGblTreePages);
    uint64_t root = 0;
    ASSERT_TRUE(db_gds_find_root(rt_var_string_view(ref.name), database, &root, true));
    db_gbl_tree_set(rt_var_string_view(ref.name), key.bytes, database, root, key.count, val(value), key.tag(),
                    false);
  }
  static void kill(const std::string& text) {
    const StringStackMark mark;
    kvr_global_kill(ref_of(text));
  }
  static std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const std::string& r : stored()) {
      if (u32_at(r, 4) == jrn_padding) continue;  // the unused rest of a chunk
      EXPECT_EQ(u32_at(r, 8), uint32_t(platform_process_id()));
      EXPECT_EQ(tid_of(r), rt_name_utils_context().transaction_id);
      out.push_back(show_data_record(r));
    }
    drain();
    return out;
  }
};

TEST_F(JournalKillTest, KillWritesOneRecordPerNodeIntoTheBuffer) {
  gset("^X(1)", "a");
  gset("^X(1,2)", "b");
  gset("^X(1,2,3)", "i:7");
  gset("^X(2)", "c");
  kill("^X(1)");
  EXPECT_EQ(shown(), (std::vector<std::string>{"7 USER X(1)=s:a", "7 USER X(1,2)=s:b", "7 USER X(1,2,3)=i:7"}));
  kill("^X(1)");
  EXPECT_EQ(shown(), std::vector<std::string>{"10 USER X(1)"}) << "a node without value";
  kill("^NONE(\"z\")");
  EXPECT_EQ(shown(), std::vector<std::string>{"10 USER NONE(\"z\")"}) << "a global that does not exist";

  rt_name_utils_context().transaction_id = kTid;
  kill("^X");
  EXPECT_EQ(shown(), (std::vector<std::string>{"10 USER X", "7 USER X(2)=s:c"})) << "inside a transaction";

  rt_name_utils_context().journal_on = 0;
  gset("^X(3)", "d");
  kill("^X");
  EXPECT_TRUE(stored().empty()) << "journal off";
}

// A KILL of a subtree over many data blocks and sections, its neighbours in the blocks
// at both ends, and then of the whole global: every node's record in key order, each
// with its value, long values whole.
TEST_F(JournalKillTest, KillOfManyBlocksJournalsEveryNodeWithItsValueInKeyOrder) {
  constexpr int kNodes = 6000;  // more than one section of a journaled KILL takes
  const auto value_of = [](int j) {
    if (j % 1500 == 0) return "s:" + std::string(size_t(4000 + j), char('a' + j % 26));
    return "s:" + std::string(size_t(j % 40), char('a' + j % 26)) + std::to_string(j);
  };
  const std::vector<std::pair<std::string, std::string>> around = {
      {"^X(4)", "s:before"}, {"^X(4,9)", "s:below before"}, {"^X(6)", "s:after"}, {"^X(6,1)", "i:61"}};
  for (const auto& [ref, value] : around) gset(ref, value);
  gset("^X(5)", "s:top");
  for (int j = 1; j <= kNodes; ++j) gset("^X(5," + std::to_string(j) + ")", value_of(j));
  drain();

  const auto expect_records = [](const std::vector<std::string>& expected, const char* what) {
    const std::vector<std::string> records = shown();
    ASSERT_EQ(records.size(), expected.size()) << what;
    for (size_t k = 0; k < records.size(); ++k)
      if (records[k] != expected[k]) {
        ADD_FAILURE() << what << ": record " << k << " is " << records[k].substr(0, 80) << ", not "
                      << expected[k].substr(0, 80);
        return;
      }
  };
  std::vector<std::string> subtree = {"7 USER X(5)=s:top"};
  for (int j = 1; j <= kNodes; ++j) subtree.push_back("7 USER X(5," + std::to_string(j) + ")=" + value_of(j));
  kill("^X(5)");
  expect_records(subtree, "the subtree");
  kill("^X");
  expect_records({"10 USER X", "7 USER X(4)=s:before", "7 USER X(4,9)=s:below before", "7 USER X(6)=s:after",
                  "7 USER X(6,1)=i:61"},
                 "the neighbours, left by the subtree's KILL");
}

// SET and $INCREMENT through the global access layer make their record's reference
// before the change takes mutex_cache: the mapped namespace, the name and the key are
// those of the node changed, and the values those the change found and left.
TEST_F(JournalKillTest, SetAndIncrementJournalTheNodeTheyChanged) {
  const auto set = [](const std::string& text, const std::string& value) {
    const StringStackMark mark;
    kvr_global_set(ref_of(text), val(value));
  };
  const auto increment = [](const std::string& text) {
    const StringStackMark mark;
    kvr_global_increment(ref_of(text), nullptr);
  };
  struct {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> records;
  } rows[] = {
      {"new node", [&] { set("^X(1,\"ab\")", "i:5"); }, {"11 USER X(1,\"ab\")=i:5"}},
      {"replaced value, old one first", [&] { set("^X(1,\"ab\")", "s:z"); }, {"4 USER X(1,\"ab\")=i:5"}},
      {"extended reference", [&] { set("^|\"USER\"|Y(-2.5)", "s:v"); }, {"11 USER Y(-2.5)=s:v"}},
      {"increment of a missing node", [&] { increment("^X(2)"); }, {"5 USER X(2)=i:1"}},
      {"increment again", [&] { increment("^X(2)"); }, {"5 USER X(2)=i:2"}},
      {"two changes, two records", [&] { set("^X(3)", "s:a"); set("^X(4)", "s:b"); },
       {"11 USER X(3)=s:a", "11 USER X(4)=s:b"}},
      // ^A and ^I take the same slot of the thread's memory of globals, one after the other.
      {"globals in turns in one memory slot", [&] { set("^A(1)", "s:a"); set("^I(1)", "s:b"); set("^A(2)", "s:c"); },
       {"11 USER A(1)=s:a", "11 USER I(1)=s:b", "11 USER A(2)=s:c"}},
  };
  for (const auto& row : rows) {
    row.change();
    EXPECT_EQ(shown(), row.records) << row.what;
  }

  rt_name_utils_context().journal_on = 0;
  set("^X(5)", "s:c");
  EXPECT_TRUE(stored().empty()) << "journal off: a SET writes nothing";
  increment("^X(2)");
  EXPECT_EQ(shown(), std::vector<std::string>{"5 USER X(2)=i:3"}) << "an increment is journaled whatever the flag";
}

// The order break of a SET's section (here: a mutex_cache section ended since its last
// stripe): the SET's record lies after every record claimed before it, and when nothing
// was claimed after the writer's open chunk, it goes on in the chunk, right after the
// writer's last record, with no padding between them.
TEST_F(JournalKillTest, ASetAfterAnOrderBreakFollowsEveryRecordClaimedBeforeIt) {
  const auto set = [](int i) {
    const StringStackMark mark;
    kvr_global_set(ref_of("^O(" + std::to_string(i) + ")"), val("s:v" + std::to_string(i)));
  };
  const auto set_record = [](int i) { return "11 USER O(" + std::to_string(i) + ")=s:v" + std::to_string(i); };
  constexpr int kBefore = 40;  // enough records for the writer's chunk to be open
  const struct {
    const char* what;
    bool claimed_after;  // another appender's record claimed after the writer's chunk
  } cases[] = {{"nothing claimed after the chunk", false}, {"a record claimed after the chunk", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> expected;
    for (int i = 1; i <= kBefore; ++i) {
      set(i);
      expected.push_back(set_record(i));
    }
    if (c.claimed_after) {
      const std::string tstart = head(20, jrn_tstart, kTid);
      std::thread([&] { db_journal_append(reinterpret_cast<const unsigned char*>(tstart.data())); }).join();
      expected.push_back("tstart");
    }
    { const CacheSection section(1); }
    set(kBefore + 1);
    expected.push_back(set_record(kBefore + 1));
    // The records in order, the chunks' unused rests (padding) left out, and the record
    // (padding or not) just before the SET made after the break.
    std::vector<std::string> all, records;
    for (const std::string& r : stored()) {
      const uint32_t kind = u32_at(r, 4);
      all.push_back(kind == jrn_padding ? "padding" : kind == jrn_tstart ? "tstart" : show_data_record(r));
      if (kind != jrn_padding) records.push_back(all.back());
    }
    const auto last = std::find(all.begin(), all.end(), set_record(kBefore + 1));
    const std::string before_last = last == all.begin() || last == all.end() ? "none" : *(last - 1);
    drain();
    EXPECT_EQ(records, expected);
    EXPECT_EQ(before_last, expected[expected.size() - 2]);
    kill("^O");
    drain();
  }
}

}  // namespace
}  // namespace kovra::test
