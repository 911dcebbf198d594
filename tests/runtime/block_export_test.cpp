// Block export files read back: an export decoded with a reader of the file's own tables
// (not the engine's block code), the import's journal records, and every rule an
// imported record must meet, broken one at a time and then at random: a record that
// breaks one stores nothing and leaves a sound database.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/process/rt_proc.h"
#include "engine/storage/export/rt_blockexp.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/process.h"
#include "tests/runtime/global_fixture.h"
#include "tests/support/swapped_upcall.h"
#include "tests/support/test_installation.h"
#include "tests/support/waits.h"

namespace kovra {
namespace {

uint16_t u16(const std::string& bytes, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}
void put_u16(std::string& bytes, size_t at, uint16_t v) { std::memcpy(bytes.data() + at, &v, sizeof v); }

// An export file as its tables describe it; offsets are from the start of the file.
struct Entry {
  size_t at = 0;  // the entry's L
  uint16_t length = 0, tag = 0;
  int shared = 0, stored = 0;
  std::vector<size_t> subscripts;  // each subscript's length byte
  size_t value = 0;                // the stored value's header
};
struct LongRecord {
  size_t at = 0;  // the 0xFFFF marker
  uint16_t length = 0;
};
struct BlockRecord {
  size_t at = 0;  // n
  uint16_t n = 0;
  std::string name;
  std::vector<Entry> entries;
  std::vector<LongRecord> longs;
};
struct Decoded {
  std::string description;
  std::vector<BlockRecord> records;
};

// Reads the file by the tables: false (with a failure) when it does not follow them.
bool decode(const std::string& file, Decoded& out) {
  if (file.size() < 6 || file.compare(0, 4, "%GBO") != 0) return false;
  const uint16_t t = u16(file, 4);
  out.description = file.substr(6, t);
  for (size_t at = 6 + size_t(t); at < file.size();) {
    BlockRecord r;
    r.at = at;
    r.n = u16(file, at);
    if ((r.n & 0x8000) != 0 || r.n < 1 || r.n > 8152 || at + 34 + r.n > file.size()) return false;
    r.name = file.substr(at + 3, uint8_t(file[at + 2]));
    int longs = 0;
    for (size_t e = at + 34; e < at + 34 + r.n;) {
      Entry entry;
      entry.at = e;
      entry.length = u16(file, e);
      entry.tag = u16(file, e + 2);
      entry.shared = uint8_t(file[e + 4]);
      entry.stored = uint8_t(file[e + 5]);
      size_t s = e + 6;
      for (int k = 0; k < entry.stored; ++k) {
        entry.subscripts.push_back(s);
        s += 1 + uint8_t(file[s]);
      }
      entry.value = s;
      if (u16(file, s) == 0xFFF9) ++longs;
      e += 6 + entry.length;
      r.entries.push_back(entry);
    }
    at += 34 + r.n;
    for (int k = 0; k < longs; ++k) {
      if (at + 4 > file.size() || u16(file, at) != 0xFFFF) return false;
      r.longs.push_back({at, u16(file, at + 2)});
      at += 4 + u16(file, at + 2);
    }
    out.records.push_back(r);
  }
  return true;
}

struct BlockExportTest : test::CachedRoutinesTest {
  static std::string path(const std::string& name) { return test::test_installation().home + name; }
  static std::string quoted_path(const std::string& name) { return "\"" + path(name) + "\""; }

  // ^A of four nodes, one of them a long value, and ^Z of one, exported in that order.
  std::string small_export() {
    screen("K ^A,^Z S ^A(1)=\"one\",^A(2)=2,^A(2,\"x\")=2.5,^A(\"long\")=$J(\"\",3000)_\"end\",^Z=\"zed\"");
    EXPECT_EQ(screen("W $V(\"DB\",25," + quoted_path("small.gbo") + ",\"small\"),$V(\"DB\",26," + quoted_path("small.gbo") +
                     ",\"USER\",\"A\"),$V(\"DB\",26," + quoted_path("small.gbo") + ",\"USER\",\"Z\")"),
              "000");
    return test::read_file(path("small.gbo"));
  }

  std::string import(const std::string& name) {
    const StringStackMark mark;
    return rt_blockexp_import(path(name), rt_var_push_cstr("USER"));
  }

  void expect_sound() {
    const CheckReport report = db_check(db_config_database_index(rt_var_push_cstr("USER")));
    EXPECT_TRUE(report.sound()) << report.text();
  }
};

TEST_F(BlockExportTest, AnExportFollowsTheFileTables) {
  const std::string file = small_export();
  Decoded d;
  ASSERT_TRUE(decode(file, d));
  EXPECT_EQ(d.description, "small");
  ASSERT_EQ(d.records.size(), 2u);
  const BlockRecord& a = d.records[0];
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.entries.size(), 4u);
  EXPECT_EQ(a.entries[0].shared, 0);
  ASSERT_EQ(a.longs.size(), 1u);
  EXPECT_EQ(a.longs[0].length, 3003);
  EXPECT_EQ(file.substr(a.longs[0].at + 4 + 3000, 3), "end");
  EXPECT_EQ(d.records[1].name, "Z");
  EXPECT_EQ(d.records[1].entries.size(), 1u);
  EXPECT_EQ(d.records[1].entries[0].stored, 0) << "the node of the global itself has no subscripts";
}

TEST_F(BlockExportTest, ImportJournalsOneSetPerNodeWhenTheDatabaseJournals) {
  test::write_home_file("j.gbo", small_export());
  DatabaseEntry& user = database("USER");
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal);
    screen("K ^A,^Z");
    user.journal = journal ? 1 : 0;
    const uint32_t from = journal_end();
    EXPECT_EQ(import("j.gbo"), "");
    const std::vector<uint32_t> kinds = journal_kinds(from);
    EXPECT_EQ(kinds.size(), journal ? 5u : 0u);
    for (const uint32_t kind : kinds) EXPECT_TRUE(db_journal_is_data_kind(kind)) << kind;
    EXPECT_EQ(screen("W ^A(1),^A(2),^A(2,\"x\"),$E(^A(\"long\"),3001,3003),^Z"), "one22.5endzed");
  }
  user.journal = 1;
}

// Each rule an imported record must meet, broken in a small valid export: the invalid
// file text, no node of the bad record stored, the records before it stored.
TEST_F(BlockExportTest, MalformedRecordsStoreNothing) {
  const std::string valid = small_export();
  Decoded d;
  ASSERT_TRUE(decode(valid, d));
  const BlockRecord& a = d.records[0];
  const BlockRecord& z = d.records[1];
  const Entry* shared = nullptr;
  const Entry* real = nullptr;
  for (const Entry& e : a.entries) {
    if (e.shared > 0) shared = &e;
    if (int16_t(u16(valid, e.value)) == -3) real = &e;
  }
  ASSERT_TRUE(shared && real);
  const Entry& first = a.entries[0];
  const double nan = std::numeric_limits<double>::quiet_NaN();

  using Change = std::function<void(std::string&)>;
  const struct {
    const char* what;
    Change change;
    bool z_only;  // ^A's record is sound and stays imported
  } cases[] = {
      {"n of 0", [&](std::string& f) { put_u16(f, a.at, 0); }, false},
      {"n of 8153", [&](std::string& f) { put_u16(f, a.at, 8153); }, false},
      {"a long value record where a block record belongs", [&](std::string& f) { put_u16(f, a.at, 0xFFFF); }, false},
      {"n past the entries", [&](std::string& f) { put_u16(f, a.at, a.n + 1); }, false},
      {"a name of length 0", [&](std::string& f) { f[a.at + 2] = 0; }, false},
      {"a name of length 32", [&](std::string& f) { f[a.at + 2] = 32; }, false},
      {"a name that is not an M name", [&](std::string& f) { f[a.at + 3] = '1'; }, false},
      {"an entry past n", [&](std::string& f) { put_u16(f, first.at, uint16_t(a.n)); }, false},
      {"a first entry that shares", [&](std::string& f) { f[first.at + 4] = 1; }, false},
      {"more shared than the base has", [&](std::string& f) { f[shared->at + 4] = char(shared->shared + 1); }, false},
      {"64 subscripts", [&](std::string& f) { f[first.at + 5] = 64; }, false},
      {"a subscript past its entry", [&](std::string& f) { f[first.subscripts[0]] = char(200); }, false},
      {"a subscript the encoding does not give back",
       [&](std::string& f) { f[first.subscripts[0] + uint8_t(f[first.subscripts[0]])] = '0'; }, false},
      {"a tag that is not the key's", [&](std::string& f) { put_u16(f, first.at + 2, uint16_t(first.tag + 1)); }, false},
      {"a value of no stored kind", [&](std::string& f) { put_u16(f, real->value, uint16_t(int16_t(-4))); }, false},
      {"a double that is not finite", [&](std::string& f) { std::memcpy(f.data() + real->value + 2, &nan, 8); }, false},
      {"a long value of 2048 bytes", [&](std::string& f) { put_u16(f, a.longs[0].at + 2, 2048); }, false},
      {"no long value record after its block record", [&](std::string& f) { put_u16(f, a.longs[0].at, 0x0001); }, false},
      {"a file cut inside a block record", [&](std::string& f) { f.resize(a.at + 40); }, false},
      {"a file cut inside a long value record", [&](std::string& f) { f.resize(a.longs[0].at + 100); }, false},
      {"the second global's tag", [&](std::string& f) { put_u16(f, z.entries[0].at + 2, 1); }, true},
      {"a file cut inside the second global", [&](std::string& f) { f.resize(z.at + 10); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = valid;
    c.change(file);
    test::write_home_file("bad.gbo", file);
    screen("K ^A,^Z");
    EXPECT_EQ(import("bad.gbo"), std::string(kBlockExportInvalid));
    EXPECT_EQ(screen("W $D(^A),$D(^Z)"), c.z_only ? "100" : "00");
    expect_sound();
  }
  screen("K ^A,^Z");
  EXPECT_EQ(import("small.gbo"), "");
  EXPECT_EQ(screen("W $D(^A),$D(^Z)"), "101") << "the valid file imports";
}

// Random damage never gets past the checks into the tree: every import gives a result,
// and the database stays sound.
TEST_F(BlockExportTest, RandomDamageLeavesTheDatabaseSound) {
  const std::string valid = small_export();
  std::mt19937 random(20261216);
  int refused = 0;
  // No journal daemon drains the buffer here: thousands of imported nodes would fill it.
  rt_name_utils_context().journal_on = 0;
  for (int round = 0; round < 3000; ++round) {
    // Damaged keys make new nodes: the database must not fill (nothing grows it here).
    if (round % 50 == 0) screen("K ^A,^Z");
    std::string file = valid;
    const int changes = 1 + int(random() % 4);
    for (int k = 0; k < changes; ++k) file[6 + random() % (file.size() - 6)] = char(random());
    if (random() % 8 == 0) file.resize(6 + random() % (file.size() - 6));
    test::write_home_file("random.gbo", file);
    const std::string result = import("random.gbo");
    EXPECT_TRUE(result.empty() || result == kBlockExportInvalid) << "round " << round << ": " << result;
    if (!result.empty()) ++refused;
  }
  rt_name_utils_context().journal_on = 1;
  EXPECT_GT(refused, 0);
  expect_sound();
}

// The export's walk holds mutex_cache through its safe points. A freeze that reaches it
// there waits until the walk is done and the slot is free, so that the process never
// parks with the slot: the other processes' global accesses go on while it stays frozen.
struct FreezeDuringTheWalk {
  static inline std::atomic<int> safe_points{0};
  static inline std::atomic<bool> held_cache_at_freeze{false};

  // The safe point of the walk: the third one sends the freeze, then it obeys the safe
  // point as the engine does.
  static void safe_point() {
    if (++safe_points == 3) {
      held_cache_at_freeze = mutex_owner(mutex_cache) == platform_process_id();
      rt_proc_set_state(ps_frozen);
    }
    rt_proc_safe_point();
  }
};

TEST_F(BlockExportTest, AFreezeDuringTheWalkParksTheExporterOnlyOnceTheWalkIsDone) {
  screen("K ^BIG F i=1:1:400 S ^BIG(i)=$J(i,200)");
  ASSERT_EQ(screen("W $V(\"DB\",25," + quoted_path("walk.gbo") + ",\"\")"), "0");
  std::atomic_ref<int32_t> acknowledged(rt_name_utils_context().safe_point_word);
  rt_proc_set_state(ps_running);
  acknowledged.store(0);
  std::atomic<bool> exported{false}, resumed{false};
  std::string result = "not run";
  std::thread exporter;
  {
    const test::SwappedUpcall steer(db_safe_point_upcall, FreezeDuringTheWalk::safe_point);
    exporter = std::thread([&] {
      {
        const StringStackMark mark;
        result = rt_blockexp_export_global(path("walk.gbo"), rt_var_push_cstr("USER"), "BIG");
      }
      exported = true;
      rt_proc_safe_point();  // the engine's next safe point, the slot given up
      resumed = true;
    });
    ASSERT_TRUE(test::eventually([&] { return acknowledged.load() == ps_frozen; })) << "never parked";
  }
  EXPECT_TRUE(FreezeDuringTheWalk::held_cache_at_freeze) << "the freeze did not come during the walk";
  EXPECT_TRUE(exported) << "parked before the walk was done";
  EXPECT_EQ(result, "");
  Decoded d;
  ASSERT_TRUE(decode(test::read_file(path("walk.gbo")), d));
  size_t nodes = 0;
  for (const BlockRecord& r : d.records) nodes += r.entries.size();
  EXPECT_EQ(nodes, 400u) << "the walk was cut short";

  EXPECT_EQ(mutex_owner(mutex_cache), 0) << "parked with the slot";
  EXPECT_EQ(screen("S ^OTHER(1)=1 W $D(^OTHER(1))"), "1") << "a SET of another global waits for the frozen exporter";
  EXPECT_EQ(acknowledged.load(), ps_frozen) << "the exporter stays frozen";
  EXPECT_FALSE(resumed);
  rt_proc_set_state(ps_running);
  exporter.join();
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace kovra
