// Compiling stored routines: source from ^ROUTINE, the object in ^rOBJ of the right
// database through the routine cache, what a failed compile leaves behind, and the
// routines run from there by the interpreter in this process.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/interp/rt_compile_routine.h"
#include "engine/runtime/vars/kvr_global.h"
#include "engine/runtime/vars/kvr_global_ref.h"
#include "engine/runtime/interp/kvr_routine_cache_store.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/storage/shared/rt_horolog.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/routines/db_rou_mgr.h"
#include "engine/core/rt_var.h"
#include "tests/runtime/global_fixture.h"
#include "tests/support/installed_source.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// CRC-32 as IEEE 802.3 defines it, bit by bit: the reflected polynomial, all ones in,
// the complement out. Kept apart from the engine's table-driven one on purpose.
uint32_t reference_crc32(const uint8_t* bytes, std::size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

struct CompileRoutineTest : test::CachedRoutinesTest {

  // ^ROUTINE(name, n) = lines[n - 1], nothing else under the name.
  static void source(const std::string& name, const Lines& lines) {
    const StringStackMark mark;
    kvr_global_kill(kvr_global_ref(nullptr, "ROUTINE", {test::make(name)}));
    for (std::size_t n = 0; n < lines.size(); ++n)
      kvr_global_set(kvr_global_ref(nullptr, "ROUTINE", {test::make(name), rt_var_push_int(int32_t(n + 1))}),
                     test::make(lines[n]));
  }

  // Compiles with the listing in `device.output`.
  int compile(const std::string& name) {
    device.output.clear();
    const StringStackMark mark;
    return rt_compile_routine(test::make(name));
  }

  // ^rOBJ(name); empty when undefined.
  static Bytes object(const std::string& name) {
    const StringStackMark mark;
    const Value* v = kvr_global_get(kvr_global_ref(nullptr, "rOBJ", {test::make(name)}));
    if (v == nullptr) return {};
    const std::string_view bytes = rt_var_string_view(v);
    return Bytes(bytes.begin(), bytes.end());
  }

  // The routine as the cache gives it to a loading process.
  static Bytes cached(int database, const std::string& name) {
    Bytes loaded;
    if (!db_rou_load(database, name, loaded, nullptr)) loaded.clear();
    return loaded;
  }

  static bool holds_objects(int database) {
    const CacheSection section(kGblTreePages);
    uint64_t root = 0;
    return db_gds_find_root("rOBJ", database, &root, false);
  }
};

TEST_F(CompileRoutineTest, StoredObjectHasTheHeaderStampAndStandardChecksum) {
  const std::string check = "123456789";
  ASSERT_EQ(reference_crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u)
      << "the reference itself gives the standard check value";

  source("R", {"BETA W 2 Q", "ALPHA W 1 Q", " Q"});
  int32_t day_before = 0, seconds_before = 0, day_after = 0, seconds_after = 0;
  rt_horolog_now(day_before, seconds_before);
  ASSERT_EQ(compile("R"), 0);
  rt_horolog_now(day_after, seconds_after);
  EXPECT_EQ(device.output, "") << "nothing to list";

  const Bytes stored = object("R");
  ASSERT_GT(stored.size(), kRoutineHeaderSize);
  const RoutineHeader h = kvr_routine_header(stored.data());
  EXPECT_EQ(h.magic, 0x00E00DBCu);
  EXPECT_EQ(h.version, 5u);
  const int64_t stamp = int64_t(h.compile_day) * 86400 + h.compile_seconds;
  EXPECT_GE(stamp, int64_t(day_before) * 86400 + seconds_before);
  EXPECT_LE(stamp, int64_t(day_after) * 86400 + seconds_after);
  EXPECT_EQ(h.checksum, reference_crc32(stored.data() + 26, stored.size() - 26));
  EXPECT_EQ(26u + h.pool_size + h.label_bytes + h.code_size, stored.size());
  EXPECT_EQ(h.label_bytes, 2 * 6) << "two labels";
  EXPECT_EQ(cached(0, "R"), stored) << "the cache holds what the global holds";

  EXPECT_EQ(screen("D ^R,BETA^R,ALPHA^R"), "221") << "the routine starts at its first line";
}

// A routine object is one string: 32,767 bytes are stored, one more is refused and the
// object stored before stays.
TEST_F(CompileRoutineTest, ObjectOfAStringsLengthIsStoredAndOneByteMoreIsNot) {
  source("R", {" ;;"});
  ASSERT_EQ(compile("R"), 0);
  const std::size_t base = object("R").size();  // the ";;" text grows the pool byte for byte

  source("R", {" ;;" + std::string(kMaxStringLength - base, 'x')});
  ASSERT_EQ(compile("R"), 0);
  const Bytes largest = object("R");
  EXPECT_EQ(largest.size(), 32767u);
  EXPECT_EQ(cached(0, "R"), largest);

  source("R", {" ;;" + std::string(kMaxStringLength - base + 1, 'x')});
  EXPECT_EQ(compile("R"), 1);
  EXPECT_EQ(device.output, " ERROR: +0^R \n<MAXOBJCODE>\n");
  EXPECT_EQ(object("R"), largest);
}

// Source that exists but does not compile leaves the routine as it was: its object, its
// cached copy, and the code that runs.
TEST_F(CompileRoutineTest, FailedRecompileKeepsTheObjectItHad) {
  source("R", {"R W \"old\" Q"});
  ASSERT_EQ(compile("R"), 0);
  const Bytes old = object("R");
  ASSERT_EQ(screen("D ^R"), "old");

  const struct {
    const char* what;
    Lines lines;
    int result;
    std::string listing;
  } cases[] = {
      {"a label defined twice", {"R W \"new\" Q", "B Q", "R W 1"}, 1, " ERROR: +2^R R W 1\n<LABELREDEF>\n"},
      {"two redefinitions and a syntax error",
       {"R Q", "R Q", " S Y=(", "R Q"}, 2,
       " ERROR: +1^R R Q\n<LABELREDEF>\n ERROR: +2^R  S Y=(\n<SYNTAX>\n ERROR: +3^R R Q\n<LABELREDEF>\n"},
      {"an object over 32,767 bytes",
       {"R Q", " ;;" + std::string(32767 - 10, 'x')}, 1, " ERROR: +0^R \n<MAXOBJCODE>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    source("R", c.lines);
    EXPECT_EQ(compile("R"), c.result);
    EXPECT_EQ(device.output, c.listing);
    EXPECT_EQ(object("R"), old);
    EXPECT_EQ(cached(0, "R"), old);
    EXPECT_EQ(screen("D ^R"), "old");
  }
}

// Without source a routine is deleted: its object, its cached copy and the slots that
// held it. That is how routines are removed.
TEST_F(CompileRoutineTest, RoutineWithoutSourceIsRemoved) {
  source("R", {"R W \"here\" Q"});
  ASSERT_EQ(compile("R"), 0);
  ASSERT_EQ(screen("D ^R"), "here");

  source("R", {});
  EXPECT_EQ(compile("R"), 1);
  EXPECT_EQ(device.output, " ERROR: +0^R \n<NOROUTINE>\n");
  EXPECT_TRUE(object("R").empty());
  EXPECT_TRUE(cached(0, "R").empty()) << "not in the cache either";
  EXPECT_EQ(failure_in("D ^R").substr(0, 10), "NOROUTINE ");

  EXPECT_EQ(compile("NEVER"), 1) << "a name that never had source";
  EXPECT_EQ(device.output, " ERROR: +0^NEVER \n<NOROUTINE>\n");
}

// A line with a syntax error is stored as a line that raises it: the routine runs until
// that line is reached, and there the commands before the error still run.
TEST_F(CompileRoutineTest, SyntaxErrorRaisesOnlyWhenItsLineRuns) {
  source("R", {"R W \"a\" Q", "BAD W \"b\" S Y=(", " W \"c\" Q"});
  ASSERT_EQ(compile("R"), 0);
  EXPECT_EQ(device.output, " ERROR: +1^R BAD W \"b\" S Y=(\n<SYNTAX>\n");
  EXPECT_EQ(screen("D ^R"), "a");
  device.output.clear();
  EXPECT_EQ(failure_in("D BAD^R").substr(0, 7), "SYNTAX ");
  EXPECT_EQ(device.output, "b");
}

// "%" routines are kept in %SYS's database, whatever the current namespace.
TEST_F(CompileRoutineTest, PercentRoutinesAreStoredInSys) {
  source("%X", {"%X W \"sys\" Q"});
  ASSERT_EQ(compile("%X"), 0);
  EXPECT_TRUE(holds_objects(1)) << "%SYS";
  EXPECT_FALSE(holds_objects(0)) << "USER";
  EXPECT_EQ(cached(1, "%X"), object("%X"));
  EXPECT_EQ(screen("D ^%X"), "sys");

  source("U", {"U Q"});
  ASSERT_EQ(compile("U"), 0);
  EXPECT_TRUE(holds_objects(0));
}

// A recompile replaces what the next call runs, and what a slot of this process holds.
TEST_F(CompileRoutineTest, RecompiledRoutineRunsAtTheNextCall) {
  source("R", {"R W 1 Q"});
  ASSERT_EQ(compile("R"), 0);
  source("M", {"M D ^R W \"-\" D ^R Q"});
  ASSERT_EQ(compile("M"), 0);
  EXPECT_EQ(screen("D ^M"), "1-1");
  source("R", {"R W 2 Q"});
  ASSERT_EQ(compile("R"), 0);
  EXPECT_EQ(screen("D ^M"), "2-2");
}

// The engine's store: a slot's object that is still the cached one is not handed out
// again; a changed one is. Its names are those of ^rOBJ in collation order.
TEST_F(CompileRoutineTest, CacheStoreCopiesOnlyChangedObjectsAndListsNames) {
  CachedRoutineStore& store = kvr_routine_cache_store();
  const NamespaceId user{"USER", 0}, sys{"%SYS", 1};
  source("R", {"R W 1 Q"});
  ASSERT_EQ(compile("R"), 0);
  const Bytes first = object("R");
  EXPECT_FALSE(store.fetch_changed(user, "R", first).has_value()) << "unchanged: nothing copied";

  source("R", {"R W 2 Q"});
  ASSERT_EQ(compile("R"), 0);
  const std::optional<std::span<const uint8_t>> changed = store.fetch_changed(user, "R", first);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(Bytes(changed->begin(), changed->end()), object("R"));
  const std::span<const uint8_t> fetched = store.fetch(user, "R");
  EXPECT_EQ(Bytes(fetched.begin(), fetched.end()), object("R"));
  EXPECT_TRUE(store.fetch(user, "NONE").empty());

  for (const char* name : {"%ZB", "%Z", "%ZA1", "%Y", "%ZZ"}) {
    source(name, {" Q"});
    ASSERT_EQ(compile(name), 0) << name;
  }
  EXPECT_EQ(store.names(sys, "%Z"), (std::vector<std::string>{"%Z", "%ZA1", "%ZB", "%ZZ"}));
  EXPECT_EQ(store.names(sys, "%ZA"), (std::vector<std::string>{"%ZA1"}));
  EXPECT_EQ(store.names(sys, "%X"), (std::vector<std::string>{}));
  EXPECT_EQ(store.names(user, ""), (std::vector<std::string>{"R"}));
}

// The compile is the system's own business: the user's naked indicator, the error state
// ($ECODE, $ZERROR, the error count) and the two error switches are as they were
// afterwards, whatever errors the listing showed.
TEST_F(CompileRoutineTest, CompileLeavesTheErrorStateAndNakedIndicatorAlone) {
  source("R", {"R Q", "R Q", " S Y=("});
  screen("S ^X(1,2)=1 S $ET=\"S $EC=\"\"\"\"\" W UNDEF");
  const ErrorState before = rt_error_state();
  ASSERT_EQ(before.zerror, "<UNDEFINED> *UNDEF");
  EXPECT_EQ(compile("R"), 1);
  EXPECT_EQ(rt_error_state().count, before.count);
  EXPECT_EQ(rt_error_state().place, before.place);
  EXPECT_EQ(screen("W $R,\"|\",$EC,\"|\",$ZE"), "^X(1,2)||<UNDEFINED> *UNDEF");
  EXPECT_TRUE(rt_error_state().ecode_recording);
  EXPECT_TRUE(rt_error_state().place_recording);
  EXPECT_EQ(screen("S ^(3)=3 W $D(^X(1,3))"), "1") << "a naked reference still completes ^X(1,...)";
}

// A request to end the process while the source is read: nothing is listed or stored,
// the switches come back, and the request goes on to end the process.
TEST_F(CompileRoutineTest, ProcessEndingRequestPassesThroughWithNothingStored) {
  source("R", {"R W \"old\" Q"});
  ASSERT_EQ(compile("R"), 0);
  const Bytes old = object("R");
  source("R", {"R W \"new\" Q", " W 2", " Q"});

  static int reads;
  reads = 0;
  {
    const auto second_read_ends = [](VariableOp op, RefRecord& ref, const Value* a, const Value* b) -> const Value* {
      if (op == vo_get && rt_var_string_view(ref.name) == "ROUTINE" && ++reads == 2) throw Termination();
      return kvr_global_access(op, ref, a, b);
    };
    const test::InstalledSource<RoutineGlobalsAccess> access(rt_compile_globals_access(), {second_read_ends});
    EXPECT_THROW(compile("R"), Termination);
  }
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(device.output, "");
  EXPECT_TRUE(rt_error_state().ecode_recording);
  EXPECT_TRUE(rt_error_state().place_recording);
  EXPECT_EQ(object("R"), old);
  EXPECT_EQ(cached(0, "R"), old);
}

TEST_F(CompileRoutineTest, NamesThatAreNoRoutineNamesRaiseName) {
  const std::string longest = "A" + std::string(30, 'b');
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"", false},         {"1A", false},      {"A B", false}, {"A-B", false},
      {longest + "c", false}, {"%", true},     {"%Z9", true},  {"a1", true},
      {longest, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    if (!c.valid) {
      EXPECT_EQ(test::raised([&] { compile(c.name); }), "NAME ,ZNAME, rt_compile*220");
      continue;
    }
    source(c.name, {c.name + " W \"ok\" Q"});
    EXPECT_EQ(compile(c.name), 0);
    EXPECT_EQ(screen("D ^" + c.name), "ok");
  }
}

}  // namespace
}  // namespace kovra
