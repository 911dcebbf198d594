// The routine slots as the interpreter keeps them, the records it pushes for later
// parts, and the pending-trap test over the frames.
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/routines/kvr_routine_object.h"
#include "tests/runtime/interpreter_fixture.h"
#include "tests/support/value_helpers.h"
#include "tests/support/engine_probes.h"

namespace kovra {
namespace {

using InterpSlotsTest = test::InterpreterTest;

// Fills a slot as a load does, taken included: the process's release lets go only the
// slots taken, so a slot named behind its back would stay held for the next test.
void name_slot(int index, const std::string& routine, const std::string& nspace) {
  InterpreterState& s = kvr_runtime_state();
  s.taken = uint16_t(s.taken | (1u << index));
  RoutineSlot& slot = s.slots[index];
  slot.routine.length = uint16_t(routine.size());
  std::memcpy(slot.routine.bytes, routine.data(), routine.size());
  slot.nspace.length = uint16_t(nspace.size());
  std::memcpy(slot.nspace.bytes, nspace.data(), nspace.size());
}

std::vector<int> order() {
  const InterpreterState& s = kvr_runtime_state();
  return std::vector<int>(s.mru, s.mru + kRoutineSlots);
}

int index_of(const RoutineSlot* slot) { return int(slot - kvr_runtime_state().slots); }

TEST_F(InterpSlotsTest, SlotsAreTakenFreeFirstThenLeastRecentlyUsed) {
  // Every slot free: the most recently used one is taken and stays in front.
  EXPECT_EQ(index_of(kvr_runtime_take_routine_slot()), 0);
  name_slot(0, "A", "USER");
  EXPECT_EQ(index_of(kvr_runtime_take_routine_slot()), 1) << "the first free one in order";
  EXPECT_EQ(order().front(), 1);
  for (int i = 1; i < kRoutineSlots; ++i) name_slot(i, std::string(1, 'R').append(std::to_string(i)), "USER");
  // Order now: 1, 0, 2, 3, ... 15: the last one is the least recently used.
  EXPECT_EQ(index_of(kvr_runtime_take_routine_slot()), 15);
  EXPECT_EQ(order(), (std::vector<int>{15, 1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST_F(InterpSlotsTest, FindMatchesBothNamesAndMakesTheSlotCurrent) {
  name_slot(3, "ROU", "USER");
  name_slot(4, "ROU", "SAMPLES");
  EXPECT_EQ(kvr_runtime_find_routine_slot(test::make("ROU"), test::make("OTHER")), nullptr);
  EXPECT_EQ(kvr_runtime_find_routine_slot(test::make("ROUX"), test::make("USER")), nullptr);
  EXPECT_EQ(kvr_runtime_find_routine_slot(test::make(""), test::make("")), nullptr) << "free slots never match";
  EXPECT_EQ(order().front(), 0) << "no match moves nothing";

  EXPECT_EQ(index_of(kvr_runtime_find_routine_slot(test::make("ROU"), test::make("SAMPLES"))), 4);
  EXPECT_EQ(kvr_runtime_state().current_slot, 4);
  EXPECT_EQ(order().front(), 4);
  EXPECT_EQ(index_of(kvr_runtime_find_routine_slot(test::make("ROU"), test::make("USER"))), 3);
  EXPECT_EQ(kvr_runtime_state().current_slot, 3);
  EXPECT_EQ(order().front(), 3);
  EXPECT_EQ(order()[1], 4);
}

// A slot's object: a pool with two names, a label table and two line records.
TEST_F(InterpSlotsTest, LabelsAndLinesOfTheCurrentSlot) {
  RoutineSlot& slot = kvr_runtime_current_slot();
  const uint8_t pool[] = {3, 0, 'A', 'B', 'C', 2, 0, 'Z', 'Z'};
  const uint8_t code[] = {4, 0, 0, 205, 5, 0, 0, 0, 205, 3, 0, 206};
  RoutineHeader header{};
  header.magic = kRoutineMagic;
  header.version = kRoutineVersion;
  header.pool_size = sizeof pool;
  header.code_size = sizeof code;
  kvr_routine_put_header(slot.object, header);
  std::memcpy(slot.object + kRoutineHeaderSize, pool, sizeof pool);
  std::memcpy(slot.object + kRoutineHeaderSize + sizeof pool, code, sizeof code);

  const LabelEntry abc{0, 0, kNoFormals};
  const LabelEntry zz{5, 4, kNoFormals};
  EXPECT_EQ(kvr_runtime_compare_label(test::make("ABC"), abc), 0);
  EXPECT_LT(kvr_runtime_compare_label(test::make("AB"), abc), 0);
  EXPECT_GT(kvr_runtime_compare_label(test::make("ABD"), abc), 0);
  EXPECT_LT(kvr_runtime_compare_label(test::make("ABC"), zz), 0);
  EXPECT_EQ(kvr_runtime_compare_label(test::make("ZZ"), zz), 0);

  kvr_runtime_state().code_offset = 4;
  const uint8_t* line = test::interpreter_current_line();
  EXPECT_EQ(line, slot.object + kRoutineHeaderSize + sizeof pool + 4);
  EXPECT_EQ(line[0], 5);
  EXPECT_EQ(line[4], 205);
  kvr_runtime_state().code_offset = 0;
}

TEST_F(InterpSlotsTest, InterpreterRecordsOnTheStringStack) {
  const Value* svn = kvr_runtime_push_svn_target(9);
  EXPECT_EQ(rt_var_kind(svn), vk_svn_target);
  EXPECT_EQ(rt_var_int32(svn), 9);

  FnTarget* fn = kvr_runtime_push_fn_target(11);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fn) % alignof(FnTarget), 0u) << "read in place";
  EXPECT_EQ(int16_t(fn->header), vk_fn_target);
  EXPECT_EQ(fn->form, 11);
  for (const Value* arg : fn->args) EXPECT_EQ(arg, nullptr);

  rt_var_reserve(1);  // an odd top: the record still lands aligned
  CallRecord* call = kvr_runtime_push_call();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(call) % alignof(CallRecord), 0u);
  EXPECT_EQ(int16_t(call->header), vk_call);
  EXPECT_EQ(call->label, nullptr);
  EXPECT_EQ(call->routine, nullptr);
  EXPECT_EQ(call->count, 0);

  rt_var_reserve(std::size_t(g_string_stack.limit - g_string_stack.top) - sizeof(FnTarget) / 2);
  EXPECT_EQ(test::raised([] { kvr_runtime_push_call(); }).substr(0, 12), "STRINGSTACK ");
  EXPECT_EQ(test::raised([] { kvr_runtime_push_fn_target(1); }).substr(0, 12), "STRINGSTACK ");
}

// A trap is pending when a level below the current one, down to the given level, runs
// its $ETRAP; the current level itself does not count.
TEST_F(InterpSlotsTest, TrapPendingLooksBelowTheCurrentLevel) {
  rt_func_stack_push();
  rt_func_stack_push();
  rt_func_stack_push();  // level 3
  EXPECT_EQ(kvr_runtime_trap_pending(0), 0);
  rt_frame_at(3)->trap_flag = 1;
  EXPECT_EQ(kvr_runtime_trap_pending(0), 0) << "the current level";
  rt_frame_at(1)->trap_flag = 1;
  EXPECT_EQ(kvr_runtime_trap_pending(0), 1);
  EXPECT_EQ(kvr_runtime_trap_pending(1), 1);
  EXPECT_EQ(kvr_runtime_trap_pending(2), 0) << "level 1 is below the bound";
}

}  // namespace
}  // namespace kovra
