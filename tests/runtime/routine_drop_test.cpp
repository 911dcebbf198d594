// Routine slots let go when a routine's compiled object changes: exactly the slots of
// that routine in that namespace become free, and the current one is not run on.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/compiler/rt_compile_object.h"
#include "engine/runtime/interp/rt_compile_routine.h"
#include "engine/runtime/interp/kvr_routine_loader.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/core/rt_reftext.h"
#include "engine/storage/shared/db_process_context.h"
#include "tests/runtime/control_fixture.h"
#include "tests/support/memory_routine_store.h"
#include "tests/support/value_helpers.h"
#include "tests/support/held_databases.h"

namespace kovra {
namespace {

struct RoutineDropTest : testing::Test {
  // The databases of the table: %SYS at 0, OTHER at 7.
  const test::HeldDatabases known{{"%SYS", "D1", "D2", "D3", "D4", "D5", "D6", "OTHER"}};

  void SetUp() override {
    rt_var_stack_reset();
    rt_error_state() = ErrorState{};
    ProcessContext& context = rt_name_utils_context();
    context.namespace_length = 4;
    std::memcpy(context.namespace_name, "USER", 4);
    context.namespace_database = 3;
    for (const auto& [nspace, routine] : kLoaded) {
      std::vector<uint8_t> object;
      const std::vector<std::string> lines = {routine + " Q"};
      ASSERT_EQ(rt_compile_object(routine, lines, object, rt_compile_print_error), 0);
      test::memory_routine_store().put(nspace, routine, object);
    }
  }
  void TearDown() override {
    test::memory_routine_store().clear();
    for (int i = 0; i < kRoutineSlots; ++i) kvr_runtime_state().slots[i].routine.length = 0;
    rt_var_stack_reset();
  }

  // Every slot emptied, then the routines loaded in turn (the last is current).
  static void load_all() {
    for (int i = 0; i < kRoutineSlots; ++i) {
      kvr_runtime_state().slots[i].routine.length = 0;
      kvr_runtime_state().slots[i].nspace.length = 0;
    }
    for (const auto& [nspace, routine] : kLoaded) {
      const StringStackMark mark;
      kvr_runtime_load_routine(test::make(routine), test::make(nspace), false, 0);
    }
  }

  static void drop(std::optional<std::string> nspace, std::optional<std::string> routine) {
    const StringStackMark mark;
    kvr_runtime_util_drop_routine(nspace ? test::make(*nspace) : nullptr, routine ? test::make(*routine) : nullptr);
  }

  // "NAMESPACE:ROUTINE" of every slot in use.
  static std::set<std::string> held() {
    std::set<std::string> names;
    for (int i = 0; i < kRoutineSlots; ++i) {
      const RoutineSlot& slot = kvr_runtime_state().slots[i];
      if (slot.routine.length != 0)
        names.insert(std::string(rt_counted_name(slot.nspace)) + ":" + std::string(rt_counted_name(slot.routine)));
    }
    return names;
  }

  static inline const std::vector<std::pair<std::string, std::string>> kLoaded = {
      {"OTHER", "A"}, {"USER", "AB"}, {"%SYS", "%Z"}, {"USER", "A"}};
};

TEST_F(RoutineDropTest, OnlyThatRoutineOfThatNamespaceIsFreed) {
  const std::set<std::string> all = {"OTHER:A", "USER:AB", "%SYS:%Z", "USER:A"};
  const struct {
    std::optional<std::string> nspace;
    std::optional<std::string> routine;
    std::set<std::string> freed;
  } cases[] = {
      {"USER", "A", {"USER:A"}},
      {"OTHER", "A", {"OTHER:A"}},
      {"%SYS", "%Z", {"%SYS:%Z"}},
      {"USER", "AB", {"USER:AB"}},
      {"USER", "a", {}},
      {"USER", "", {}},
      {"USR", "A", {}},
      {"", "A", {}},
      {"USER", "%Z", {}},
      {std::nullopt, "A", {}},
      {"USER", std::nullopt, {"USER:A", "USER:AB"}},  // the whole routine global killed
      {"OTHER", std::nullopt, {"OTHER:A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nspace.value_or("(null)") + ":" + c.routine.value_or("(null)"));
    load_all();
    ASSERT_EQ(held(), all);
    drop(c.nspace, c.routine);
    std::set<std::string> expected = all;
    for (const std::string& freed : c.freed) expected.erase(freed);
    EXPECT_EQ(held(), expected);
  }
}

// The freed slot is taken before any other, and a call within the dropped current
// routine does not run its stale copy.
TEST_F(RoutineDropTest, AFreedSlotIsReusedAndTheCurrentOneNotRunOn) {
  load_all();
  const RoutineSlot* current = &kvr_runtime_current_slot();
  drop("USER", "A");
  EXPECT_EQ(kvr_runtime_take_routine_slot(), current) << "the freed slot is the first free one";
  const std::string kept = test::raised([] { kvr_runtime_load_routine(nullptr, nullptr, false, 0); });
  EXPECT_TRUE(kept.starts_with("NOROUTINE ") || kept.starts_with("EDITED ")) << kept;
  const StringStackMark mark;
  kvr_runtime_load_routine(test::make("A"), nullptr, false, 0);
  EXPECT_EQ(held().count("USER:A"), 1u) << "loaded again when needed";
}

// A routine dropped while a level runs in it, as a rewrite of its object would: the line
// on the tape runs to its end, the next one raises EDITED; the next call loads it again.
struct DropWhileRunningTest : test::ControlTest {
  void SetUp() override {
    ControlTest::SetUp();
    routine("R", {"R W 1,# W 1", " W 2", " Q"});
    device.record.ops.write_formfeed = drop_r;  // "#" stands for the rewrite
  }
  static void drop_r(DeviceRecord*) {
    const ProcessContext& context = rt_name_utils_context();
    const StringStackMark mark;
    kvr_runtime_util_drop_routine(rt_var_push_bytes(context.namespace_length, context.namespace_name),
                                  test::make("R"));
  }
};

TEST_F(DropWhileRunningTest, TheNextLineOfADroppedRoutineRaisesEdited) {
  EXPECT_EQ(failure_in("D ^R W 3"), "EDITED ,ZEDITED, kvr_runtime");
  EXPECT_EQ(rt_error_state().value, "R");
  EXPECT_EQ(device.output, "11") << "the dropped routine's line ran to its end, and no further";
  device.record.ops.write_formfeed = [](DeviceRecord*) {};
  EXPECT_EQ(screen("D ^R W 3"), "1123");
}

}  // namespace
}  // namespace kovra
