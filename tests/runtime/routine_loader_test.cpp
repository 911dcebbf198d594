// Loading routines into the routine slots from a routine store: namespaces, the kept
// current slot, slot reuse, refresh, EDITED, damaged objects, and the %ZCMD search.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/compiler/rt_compile_object.h"
#include "engine/runtime/interp/rt_compile_routine.h"
#include "engine/runtime/interp/kvr_bytecode_check.h"
#include "engine/runtime/interp/kvr_routine_loader.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/storage/base/db_crc32.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context.h"
#include "tests/support/memory_routine_store.h"
#include "tests/support/value_helpers.h"
#include "tests/support/text.h"
#include "tests/support/held_databases.h"

namespace kovra {
namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The databases of the table: %SYS at 0, OTHER at 7.
const std::vector<std::string> kKnownDatabases = {"%SYS", "D1", "D2", "D3", "D4", "D5", "D6", "OTHER"};

// Passes fetches on to the memory store and counts them.
struct CountingStore final : RoutineStore {
  std::span<const uint8_t> fetch(const NamespaceId& nspace, std::string_view routine) override {
    ++fetches;
    last_index = nspace.index;
    return test::memory_routine_store().fetch(nspace, routine);
  }
  std::vector<std::string> names(const NamespaceId& nspace, std::string_view prefix) override {
    return test::memory_routine_store().names(nspace, prefix);
  }
  int fetches = 0;
  int last_index = -2;
};

struct RoutineLoaderTest : testing::Test {

  void SetUp() override {
    rt_var_stack_reset();
    rt_error_state() = ErrorState{};
    ProcessContext& context = rt_name_utils_context();
    context.namespace_length = 4;
    std::memcpy(context.namespace_name, "USER", 4);
    context.namespace_database = 3;
  }
  void TearDown() override {
    kvr_routine_store_install(&test::memory_routine_store());
    rt_var_stack_reset();
  }

  // Compiles and stores a routine; its checksum.
  static uint32_t put(const std::string& nspace, const std::string& routine, const Lines& lines) {
    Bytes object;
    EXPECT_EQ(rt_compile_object(routine, lines, object, rt_compile_print_error), 0);
    test::memory_routine_store().put(nspace, routine, object);
    return kvr_routine_header(object.data()).checksum;
  }

  // A missing argument is given as nullopt.
  static uint32_t load(std::optional<std::string> routine, std::optional<std::string> nspace = std::nullopt,
                       bool check = false, uint32_t expected = 0) {
    const StringStackMark mark;
    const Value* r = routine ? test::make(*routine) : nullptr;
    const Value* n = nspace ? test::make(*nspace) : nullptr;
    return kvr_runtime_load_routine(r, n, check, expected);
  }
  template <class... A>
  static std::string load_error(A... args) {
    return test::raised([&] { load(args...); });
  }

  // "ROUTINE|NAMESPACE" of the current slot.
  static std::string current() {
    const RoutineSlot& slot = kvr_runtime_current_slot();
    return std::string(rt_counted_name(slot.routine)) + "|" + std::string(rt_counted_name(slot.nspace));
  }
  // The routines the slots hold.
  static std::set<std::string> held() {
    std::set<std::string> names;
    for (int i = 0; i < kRoutineSlots; ++i) {
      const RoutineSlot& slot = kvr_runtime_state().slots[i];
      if (slot.routine.length != 0) names.insert(std::string(rt_counted_name(slot.routine)));
    }
    return names;
  }
  static Bytes current_object() {
    const RoutineSlot& slot = kvr_runtime_current_slot();
    return Bytes(slot.object, slot.object + slot.object_length);
  }
  static Bytes stored(const std::string& nspace, const std::string& routine) {
    const std::span<const uint8_t> object = test::memory_routine_store().fetch({nspace, 0}, routine);
    return Bytes(object.begin(), object.end());
  }
};

TEST_F(RoutineLoaderTest, LoadsFromTheCurrentNamespaceAndSysForPercentNames) {
  const uint32_t a = put("USER", "A", {"A W 1", " Q"});
  CountingStore counting;
  kvr_routine_store_install(&counting);
  EXPECT_EQ(load("A"), a);
  EXPECT_EQ(current(), "A|USER");
  EXPECT_EQ(current_object(), stored("USER", "A"));
  EXPECT_EQ(counting.last_index, 3) << "the current namespace's database";
  EXPECT_EQ(load_error("B", "user"), "NOROUTINE ,ZNOROUTINE, kvr_runtime*6410") << "the current one, upper-cased";

  // No database table yet: only the current namespace is known.
  EXPECT_EQ(load_error("%R"), "NAMESPACE ,M26, kvr_runtime*6412");
  EXPECT_EQ(load_error("A", "OTHER"), "NAMESPACE ,M26, kvr_runtime*6412");
  EXPECT_EQ(rt_error_state().value, "OTHER");
  EXPECT_EQ(current(), "A|USER") << "a failed load leaves the current slot";

  const test::HeldDatabases known(kKnownDatabases);
  const uint32_t sys = put("%SYS", "%R", {"S Q 1"});
  put("USER", "%R", {"U Q 2"});
  EXPECT_EQ(load("%R", "USER"), sys) << "a % routine is taken from %SYS whatever the namespace given";
  EXPECT_EQ(current(), "%R|%SYS");
  EXPECT_EQ(counting.last_index, 0);
  const uint32_t other = put("OTHER", "A", {"O Q"});
  EXPECT_EQ(load("A", "other"), other);
  EXPECT_EQ(current(), "A|OTHER");
  EXPECT_EQ(counting.last_index, 7);
}

// Calls within the running routine keep its slot and fetch nothing.
TEST_F(RoutineLoaderTest, CurrentSlotIsKeptForCallsWithinItsRoutine) {
  // A free current slot (direct mode) has nothing to keep.
  EXPECT_EQ(load_error(std::nullopt), "NOROUTINE ,ZNOROUTINE, kvr_runtime*6410");
  EXPECT_EQ(load_error(std::nullopt, ""), "NOROUTINE ,ZNOROUTINE, kvr_runtime*6411");
  EXPECT_EQ(load_error("", std::nullopt), "NOROUTINE ,ZNOROUTINE, kvr_runtime*6411");

  const uint32_t a = put("USER", "A", {"A Q"});
  ASSERT_EQ(load("A"), a);
  put("USER", "A", {"A W 2 Q"});  // changed in the store: a kept slot does not see it
  CountingStore counting;
  kvr_routine_store_install(&counting);
  const struct {
    std::optional<std::string> routine, nspace;
    uint32_t result;
  } kept[] = {
      {std::nullopt, std::nullopt, a}, {"A", std::nullopt, a}, {"A", "", a}, {"A", "user", a},
      {std::nullopt, "", a},           {std::nullopt, "USER", a}, {"", "OTHER", 0},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.routine.value_or("(none)") + "^" + c.nspace.value_or("(none)"));
    EXPECT_EQ(load(c.routine, c.nspace), c.result);
    EXPECT_EQ(current(), "A|USER");
  }
  EXPECT_EQ(counting.fetches, 0);

  // Another namespace is no call within the routine.
  EXPECT_EQ(load_error("A", "OTHER"), "NAMESPACE ,M26, kvr_runtime*6412");
  EXPECT_EQ(load_error(std::nullopt, "OTHER"), "NAMESPACE ,M26, kvr_runtime*6412");
}

TEST_F(RoutineLoaderTest, SixteenSlotsThenTheLeastRecentlyUsedIsReused) {
  for (int i = 1; i <= 18; ++i) put("USER", test::cat({"R", std::to_string(i)}), {test::cat({"L", std::to_string(i), " Q"})});
  std::vector<int> slot_of(19, -1);
  for (int i = 1; i <= 16; ++i) {
    load(test::cat({"R", std::to_string(i)}));
    slot_of[i] = kvr_runtime_state().current_slot;
  }
  EXPECT_EQ(std::set<int>(slot_of.begin() + 1, slot_of.begin() + 17).size(), 16u);

  load("R17");
  EXPECT_EQ(kvr_runtime_state().current_slot, slot_of[1]) << "R1 was used least recently";
  EXPECT_FALSE(held().contains("R1"));
  EXPECT_EQ(held().size(), 16u);

  load("R2");  // found in its slot: now the most recently used
  EXPECT_EQ(kvr_runtime_state().current_slot, slot_of[2]);
  load("R18");
  EXPECT_EQ(kvr_runtime_state().current_slot, slot_of[3]);
  EXPECT_TRUE(held().contains("R2"));
  EXPECT_FALSE(held().contains("R3"));
  EXPECT_EQ(current_object(), stored("USER", "R18"));
}

// A slot found holding the routine takes the store's newer object; under the check flag a
// changed CRC is EDITED.
TEST_F(RoutineLoaderTest, ChangedRoutineIsRefreshedAndEditedUnderTheCheckFlag) {
  const Lines v1 = {"A Q"}, v2 = {"A W 1 Q"};
  const uint32_t crc1 = put("USER", "A", v1);
  const uint32_t crc2 = put("USER", "A", v2);
  ASSERT_NE(crc1, crc2);
  put("USER", "B", {"B Q"});
  const struct {
    bool check;
    uint32_t expected;
    bool edited;
  } cases[] = {
      {true, crc1, true},     // changed while a caller was away
      {true, 0, false},       // no CRC recorded
      {false, crc1, false},   // no check asked for
      {true, crc2, false},    // the caller saw the new one already
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "check " << c.check << " expected " << c.expected);
    put("USER", "A", v1);
    load("A");
    load("B");
    put("USER", "A", v2);
    if (c.edited) {
      EXPECT_EQ(load_error("A", std::nullopt, c.check, c.expected), "EDITED ,ZEDITED, kvr_runtime*6413");
      EXPECT_EQ(rt_error_state().value, "A");
    } else {
      EXPECT_EQ(load("A", std::nullopt, c.check, c.expected), crc2);
    }
    EXPECT_EQ(current(), "A|USER");
    EXPECT_EQ(current_object(), stored("USER", "A")) << "the slot holds the new object either way";
  }
}

TEST_F(RoutineLoaderTest, MissingRoutineIsNoRoutine) {
  put("USER", "A", {"A Q"});
  put("USER", "B", {"B Q"});
  load("A");
  EXPECT_EQ(load_error("NOSUCH"), "NOROUTINE ,ZNOROUTINE, kvr_runtime*6410");
  EXPECT_EQ(rt_error_state().value, "NOSUCH");
  EXPECT_EQ(current(), "A|USER");
  EXPECT_EQ(held(), (std::set<std::string>{"A"}));

  // Gone from the store while a slot still holds it: the slot lets it go.
  load("B");
  test::memory_routine_store().remove("USER", "A");
  EXPECT_EQ(load_error("A"), "NOROUTINE ,ZNOROUTINE, kvr_runtime*6410");
  EXPECT_EQ(held(), (std::set<std::string>{"B"}));
  EXPECT_EQ(current(), "B|USER");
}

// A damaged object never reaches a slot, whether new or refreshing one.
TEST_F(RoutineLoaderTest, DamagedObjectsRaiseBytecode) {
  put("USER", "GOOD", {"G Q"});
  put("USER", "A", {"A S X=1 W X ;; text", " Q"});
  const Bytes sound = stored("USER", "A");
  const RoutineHeader h = kvr_routine_header(sound.data());
  const std::size_t code = kvr_routine_code(sound.data(), h) - sound.data();
  const auto with_crc = [](Bytes object) {
    kvr_store_u32(object.data() + rh_checksum,
                  rt_crc32(object.data() + kRoutineHeaderSize, object.size() - kRoutineHeaderSize));
    return object;
  };
  Bytes unassigned_code = sound, crc_alone = sound, pool_byte = sound;
  unassigned_code[code + 2] = 34;  // the first code byte of the first line
  unassigned_code = with_crc(unassigned_code);
  crc_alone[rh_checksum] ^= 0x01;
  pool_byte[kRoutineHeaderSize + 2] ^= 0x20;  // the bytes changed, the checksum did not
  const struct {
    const char* what;
    Bytes object;
    int fault;
    bool same_stamp;  // checksum and compile time as the sound object's
  } cases[] = {
      {"an unassigned code under a matching checksum", unassigned_code, bf_code, false},
      {"a checksum that does not match", crc_alone, bf_checksum, false},
      {"shorter than a header", Bytes(sound.begin(), sound.begin() + 10), bf_header, false},
      {"a pool byte changed", pool_byte, bf_checksum, true},  // last: it leaves A in a slot
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string raised = "BYTECODE ,ZBYTECODE, kvr_runtime*" + std::to_string(c.fault);
    load("GOOD");
    test::memory_routine_store().put("USER", "A", c.object);
    EXPECT_EQ(load_error("A"), raised) << "a new slot";
    EXPECT_EQ(held(), (std::set<std::string>{"GOOD"}));
    EXPECT_EQ(current(), "GOOD|USER");

    test::memory_routine_store().put("USER", "A", sound);
    load("A");
    load("GOOD");
    test::memory_routine_store().put("USER", "A", c.object);
    if (c.same_stamp) {
      // The slot holds that very object as far as its stamp tells: it is neither copied
      // nor judged again, and the sound copy stays.
      EXPECT_EQ(load("A"), h.checksum);
      EXPECT_EQ(current_object(), sound);
      continue;
    }
    EXPECT_EQ(load_error("A"), raised) << "a refresh";
    EXPECT_EQ(held(), (std::set<std::string>{"GOOD"})) << "the slot let the old object go";
    EXPECT_EQ(current(), "GOOD|USER");
  }
}

// The Z routines: %ZCMD itself, then the names that begin with it in collation order.
TEST_F(RoutineLoaderTest, ZRoutineSearchFollowsCollationOrderWithinThePrefix) {
  const test::HeldDatabases known(kKnownDatabases);
  put("%SYS", "%ZCMDB", {"C Q", "D Q"});
  put("%SYS", "%ZCMDA", {"B Q", "C Q"});
  put("%SYS", "%ZCMD", {"A Q"});
  put("%SYS", "%ZCMX", {"E Q"});
  put("%SYS", "%ZCM", {"F Q"});
  put("USER", "%ZCMDC", {"G Q"});
  const auto search = [](const std::string& label) {
    std::string found;
    const std::string error = test::raised([&] {
      const StringStackMark mark;
      const Value* name = kvr_runtime_find_z_routine(test::make("%ZCMD"), test::make(label));
      found = std::string(rt_var_string_bytes(name), rt_var_string_length(name));
    });
    return error == "no error" ? found : error;
  };
  const std::string none = "NOZROUTINE ,ZNOZROUTINE, kvr_runtime*6414";
  const struct {
    const char* label;
    std::string found;
  } cases[] = {
      {"A", "%ZCMD"},  {"B", "%ZCMDA"}, {"C", "%ZCMDA"}, {"D", "%ZCMDB"},
      {"E", none},     // %ZCMX does not begin with %ZCMD
      {"F", none},     // %ZCM sorts before it
      {"G", none},     // only %SYS holds Z routines
      {"a", none},     // labels are exact
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.label), c.found) << c.label;
  EXPECT_EQ(rt_error_state().value, "a");

  test::memory_routine_store().remove("%SYS", "%ZCMD");
  EXPECT_EQ(search("A"), none);
  EXPECT_EQ(search("B"), "%ZCMDA") << "the search starts at the prefix even without %ZCMD itself";
  EXPECT_EQ(held(), std::set<std::string>{}) << "searching loads nothing into the slots";
}

}  // namespace
}  // namespace kovra
