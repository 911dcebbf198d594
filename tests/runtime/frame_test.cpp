// Stack frames: entering and leaving levels, the local-variable area, the error
// information kept for $STACK, and $STACK itself.
#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/core/rt_stack.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_key_tree.h"
#include "engine/storage/shared/db_process_context.h"
#include "tests/runtime/frame_fixture.h"
#include "tests/support/dynmem_check.h"
#include "tests/support/swapped_upcall.h"
#include "engine/runtime/interp/kvr_text_line_upcall.h"

namespace kovra {
namespace {

using test::FrameTest;
using test::swallow;
using test::text_of;

// A key-tree node with no children and no payload, allocated in the local area.
int32_t lone_node(LocalVarsMemory& area) {
  auto* node = static_cast<KeyTreeNode*>(dynmem_alloc(area, sizeof(KeyTreeNode) + 8));
  // The four links are set here so that code freeing a tree from this root finds nothing beyond
  // the single node.
  node->parent = node->greater = node->smaller = node->payload = kNullOffset;
  // A frame holds its tree roots as offsets into the area, so the offset is returned and not the
  // pointer.
  return dynmem_offset(area, node);
}

// With FrameCount=16 the frames are numbered 0 to 15 and level 0 is there from the start, which
// leaves 15 pushes that succeed.
TEST_F(FrameTest, TheLevelLimitIsFrameCountLessOne) {
  for (int level = 1; level <= 15; ++level) ASSERT_EQ(rt_func_stack_push(), rt_frame_at(level));
  EXPECT_EQ(rt_frame_level(), 15);
  EXPECT_EQ(test::raised([] { rt_func_stack_push(); }), "STACKLIMIT ,ZSTACKLIMIT, rt_func_stack*143");
  EXPECT_EQ(rt_frame_level(), 15) << "the level is not changed";
  rt_func_stack_pop();
  EXPECT_EQ(rt_frame_level(), 14);
}

TEST_F(FrameTest, PushSavesTheCallersPositionAndClearsTheFrame) {
  // The value 77 is a marker for the caller's position: the push must save it and the pop must
  // bring it back.
  kvr_runtime_state().code_offset = 77;
  // Both stacks get something on them before the marks are taken, so the saved tops must match
  // real positions and not those of empty stacks.
  rt_var_push_cstr("held");
  rt_stack_push(rt_var_push_int(1));
  const StackMark top = rt_var_stack_mark();
  const std::size_t depth = rt_stack_depth();

  StackFrame* f = push(fk_do, "LBL", 4, "RTN", "NS");
  EXPECT_EQ(f->caller_code_offset, 77);
  EXPECT_EQ(f->saved_string_top, top);
  EXPECT_EQ(f->saved_eval_depth, int32_t(depth));
  EXPECT_EQ(f->estack, rt_frame_at(0)->estack + 1);
  // $ESTACK goes up by one from the frame below for an XECUTE level as well. The pop that follows
  // makes f the top frame again.
  EXPECT_EQ(push(fk_xecute)->estack, f->estack + 1);
  rt_func_stack_pop();

  // Everything the level had goes with it.
  f->extrinsic = 1;
  f->test_slot = 2;
  f->dot_level = 3;
  f->caller_tape_pos = 5;
  f->caller_crc = 6;
  f->pending_call = rt_var_shared_empty();
  // The texts from str live on the string stack, so the frame gets heap copies of its own, the
  // form in which TearDown also releases the etrap of level 0.
  f->kept_source = rt_var_heap_copy(str("S X=1"));
  f->etrap = rt_var_heap_copy(str("Q"));
  f->trap_flag = 1;
  test::set_name(f->caller_routine, "CALLER");
  // The offset is moved on as the called level would do, so the 77 expected after the pop can only
  // come from the frame.
  kvr_runtime_state().code_offset = 500;
  rt_func_stack_pop();
  EXPECT_EQ(kvr_runtime_state().code_offset, 77) << "the caller goes on where it was";
  EXPECT_EQ(rt_frame_level(), 0);

  // This push takes the same slot, frame 1, which was filled above, so a field that is not cleared
  // would show its old value.
  f = rt_func_stack_push();
  EXPECT_EQ(f->kind, fk_none);
  // One sum covers the four names because lengths are not negative; left uncleared they would give
  // 3+3+2+6=14.
  EXPECT_EQ(f->label.length + f->routine.length + f->nspace.length + f->caller_routine.length, 0);
  // The values set above are all positive, 4+1+2+3+5=15, so they cannot cancel out and hide a
  // field that stayed.
  EXPECT_EQ(f->line_offset + f->extrinsic + f->test_slot + f->dot_level + f->caller_tape_pos, 0);
  EXPECT_EQ(f->caller_crc, 0u);
  EXPECT_EQ(f->pending_call, nullptr);
  EXPECT_EQ(f->kept_source, nullptr);
  EXPECT_EQ(f->etrap, nullptr);
  EXPECT_EQ(f->trap_flag, 0);
  EXPECT_EQ(f->for_list, nullptr);
}

TEST_F(FrameTest, TheLocalAreaIsOpenedOnceWithTheDefaultNamespace) {
  ProcessContext& context = *shm_get_process_context();
  push(fk_do);
  // The ini file says "user"; the context holds the name in upper case.
  EXPECT_EQ(std::string(context.namespace_name, context.namespace_length), "USER");
  EXPECT_EQ(context.namespace_database, -1);
  LocalVarsMemory& area = dynmem_local_area();
  // The area has no memory of its own: it lies inside the process context, and its header gives
  // the context's storage as its size.
  EXPECT_EQ(area.base, reinterpret_cast<char*>(process_context_local_area(&context)));
  EXPECT_EQ(area.header->size, uint32_t(context.storage));
  std::string why;
  EXPECT_TRUE(dynmem_check(area, why)) << why;
  for (const int32_t root : {rt_frame_at(0)->new_tree, rt_frame_at(0)->var_tree}) EXPECT_EQ(root, kNullOffset);

  // A second push does not format again: what the area and the context hold stays.
  void* kept = dynmem_alloc(area, 100);
  // The count is taken while the 100-byte block is held, so formatting the area again would change
  // it.
  const uint32_t in_use = area.header->in_use;
  // One letter is spoiled on purpose: setting the default namespace again would turn XSER back
  // into USER.
  context.namespace_name[0] = 'X';
  push(fk_do);
  EXPECT_EQ(area.header->in_use, in_use);
  EXPECT_EQ(std::string(context.namespace_name, context.namespace_length), "XSER");
  context.namespace_name[0] = 'U';
  dynmem_free(area, kept);

  // Another object attached without formatting sees the same blocks.
  LocalVarsMemory other;
  other.attach(&context, false, 0);
  EXPECT_EQ(other.header, area.header);
}

TEST_F(FrameTest, LeavingALevelFreesItsTreesAndNakedCopy) {
  push(fk_do);
  LocalVarsMemory& area = dynmem_local_area();
  // Measured before the second level exists, so an equal count after the pop means that all four
  // nodes were given back.
  const uint32_t in_use = area.header->in_use;
  StackFrame* f = push(fk_do);
  // Each root gets a node of its own, since one node under two roots would be freed twice by the
  // pop.
  for (int32_t* root : {&f->new_tree, &f->kept_tree, &f->link_tree, &f->var_tree}) *root = lone_node(area);
  f->naked_copy = rt_var_heap_copy(str("^G(1)"));
  swallow([] { rt_raise_mcode(6, ek_undefined, "t", 1); });  // $ECODE is not empty
  rt_func_stack_pop();
  EXPECT_EQ(area.header->in_use, in_use);
  // Reading f after the pop is valid because frames are fixed slots in the process context and
  // leaving a level does not release the slot.
  for (const int32_t root : {f->new_tree, f->kept_tree, f->link_tree, f->var_tree}) EXPECT_EQ(root, kNullOffset);
  EXPECT_EQ(f->naked_copy, nullptr) << "freed although $ECODE is not empty";
  EXPECT_NE(f->ecode_item, nullptr) << "the error information stays";

  // A frame entered again starts without an indicator of its own.
  f->naked_copy = rt_var_heap_copy(str("^G(2)"));
  EXPECT_EQ(rt_func_stack_push(), f);
  EXPECT_EQ(f->naked_copy, nullptr);
}

TEST_F(FrameTest, PopAtLevelZeroDropsOnlyTheKeptSource) {
  rt_frame_at(0)->kept_source = rt_var_heap_copy(str("W 1"));
  // Level 0 has no caller to go back to, so the pop must leave this offset alone, while a pop from
  // a higher level would replace it with the saved one.
  kvr_runtime_state().code_offset = 12;
  rt_func_stack_pop();
  EXPECT_EQ(rt_frame_level(), 0);
  EXPECT_EQ(rt_frame_at(0)->kept_source, nullptr);
  EXPECT_EQ(kvr_runtime_state().code_offset, 12);
}

TEST_F(FrameTest, InformationTopStaysAtTheErrorUntilEcodeIsCleared) {
  push(fk_do, "A", 0, "R1");
  push(fk_extrinsic, "B", 1, "R2");
  push(fk_xecute)->kept_source = rt_var_heap_copy(str("D C^R3"));
  EXPECT_EQ(stack(-1), "3");
  push(fk_do, "C", 0, "R3");
  push(fk_do, "D", 2, "R3");
  // The error is raised at level 5, and the three pops then leave level 2 current. Frames 3 to 5
  // are no longer active but still answer for $STACK.
  swallow([] { rt_raise_mcode(6, ek_undefined, "t", 1); });
  rt_func_stack_pop();
  rt_func_stack_pop();
  rt_func_stack_pop();
  ASSERT_EQ(rt_frame_level(), 2);
  EXPECT_EQ(stack(-1), "5");
  EXPECT_EQ(stack(5), "DO");
  EXPECT_EQ(stack(5, "PLACE"), "D+2^R3");
  EXPECT_EQ(stack(5, "ECODE"), ",M6,");
  EXPECT_EQ(stack(4, "ECODE"), "") << "the item belongs to the level of the error";
  EXPECT_EQ(stack(3, "PLACE"), "@");
  EXPECT_EQ(stack(3, "MCODE"), "D C^R3");
  EXPECT_EQ(stack(2), "$$");
  EXPECT_EQ(stack(2, "PLACE"), "B+1^R2");

  // A new level over frames that hold error information keeps it.
  push(fk_do, "E", 0, "R4");
  // The push reused slot 3, the former XECUTE level. Its live fields now say DO at E^R4 while the
  // kept information still says XECUTE, so the checks below show which of the two each item reads.
  EXPECT_EQ(stack(-1), "5");
  EXPECT_EQ(stack(5, "ECODE"), ",M6,");
  EXPECT_EQ(stack(3), "XECUTE") << "the kind when the information was built";
  EXPECT_EQ(stack(3, "ZPLACE"), "E^R4") << "Z items look at the frame as it is now";

  // Level 3 is current, so asking for a top of 1 gives 3. The top is then put back to 5, so that
  // the drop to 3 further down is the work of rt_error_clear.
  rt_func_stack_restore_top(1);
  EXPECT_EQ(stack(-1), "3") << "never below the level";
  rt_func_stack_restore_top(5);

  rt_error_clear();
  EXPECT_EQ(stack(-1), "3");
  EXPECT_EQ(stack(5), "");
  EXPECT_EQ(stack(5, "ECODE"), "");
  EXPECT_EQ(stack(1, "ECODE"), "");
  EXPECT_EQ(stack(1, "PLACE"), "A^R1") << "without information PLACE is the frame's place";
}

TEST_F(FrameTest, StackItemsWithoutAnError) {
  // The start mode supplies the second word of $STACK(0), so it is set before the table is read.
  rt_func_stack_set_start_mode(sm_console);
  push(fk_do, "LBL", 3, "RTN", "USER");
  // PLACE shows a namespace only when it differs from the current one: USER is left out for level
  // 1, while OTHER appears for level 2.
  push(fk_do, "LBL", 0, "RTN", "OTHER");
  push(fk_xecute)->kept_source = rt_var_heap_copy(str("W 1"));
  // A null item stands for the form with one argument. The top level is 3, so level 4 gives the
  // empty string in both forms, as do unknown item names.
  const struct {
    int level;
    const char* item;
    const char* text;
  } cases[] = {
      {0, nullptr, "XECUTE,CONSOLE"},
      {1, nullptr, "DO"},
      {3, nullptr, "XECUTE"},
      {4, nullptr, ""},
      {1, "PLACE", "LBL+3^RTN"},
      {1, "place", "LBL+3^RTN"},
      {1, "zPlace", "LBL+3^RTN"},
      {2, "PLACE", "LBL^|\"OTHER\"|RTN"},
      {3, "PLACE", "@"},
      {3, "MCODE", "W 1"},
      {3, "ZMCODE", "W 1"},
      {1, "MCODE", ""},
      {1, "ECODE", ""},
      {1, "BOGUS", ""},
      {1, "PLACEPLACEPLACEPLACE", ""},
      {-1, "PLACE", ""},
      {4, "PLACE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " " + (c.item ? c.item : "-"));
    EXPECT_EQ(c.item ? stack(c.level, c.item) : stack(c.level), c.text);
  }
  // A level below -1 is an error, unlike a level above the top, which gives an empty string.
  EXPECT_EQ(test::raised([] { rt_func_stack_get(rt_var_push_int(-2), nullptr); }),
            "FUNCTION ,ZFUNCTION, rt_func_stack*405");
  EXPECT_EQ(text_of(rt_func_stack_get(str("1.9"), nullptr)), "DO") << "the level as an integer";

  // A mode without a name of its own, here 99, reads the same as sm_unknown.
  const struct {
    int32_t mode;
    const char* text;
  } modes[] = {{sm_telnet, "XECUTE,TELNET"},   {sm_std, "XECUTE,STD"},      {sm_job, "XECUTE,JOB"},
               {sm_jobtcp, "XECUTE,JOBTCP"},   {sm_quit_mono, "QUIT,MONO"}, {sm_mono, "XECUTE,MONO"},
               {sm_unknown, "XECUTE,UNKNOWN"}, {99, "XECUTE,UNKNOWN"}};
  for (const auto& m : modes) {
    rt_func_stack_set_start_mode(m.mode);
    EXPECT_EQ(stack(0), m.text);
  }
}

// A source reader standing in for $TEXT: the place it was asked for, and whether
// $ECODE was being recorded meanwhile.
bool g_recording_seen = true;
const Value* test_text_line(const CountedName& label, int offset, const CountedName& routine, const CountedName&) {
  // The flag starts as true, so a false seen later proves that the reader was called and that
  // recording was off at that time.
  g_recording_seen = rt_error_state().ecode_recording;
  const std::string line = std::string(label.bytes, label.length) + "+" + std::to_string(offset) + "^" +
                           std::string(routine.bytes, routine.length);
  // This one place plays a line that cannot be read, by raising an error from inside the reader.
  if (line == "BAD+0^R") rt_raise_kind(ek_noline, "test", 1);
  return rt_var_push_bytes(line.size(), line.data());
}

TEST_F(FrameTest, McodeIsTheSourceLineReadWithoutRecording) {
  push(fk_do, "L", 2, "R");
  EXPECT_EQ(stack(1, "MCODE"), "") << "R has neither source nor a compiled object";
  const test::SwappedUpcall reading(kvr_text_line, test_text_line);
  EXPECT_EQ(stack(1, "MCODE"), "L+2^R");
  push(fk_do, "BAD", 0, "R");
  const uint64_t count = rt_error_count_get();
  // Raising the error reads the source line of both levels. The read for BAD raises a second error
  // inside the first, and the checks below make sure that only the first is counted and reported.
  swallow([] { rt_raise_kind(ek_divide, "t", 7); });
  EXPECT_FALSE(g_recording_seen);
  EXPECT_EQ(stack(1, "MCODE"), "L+2^R") << "kept when the error was raised";
  EXPECT_EQ(stack(2, "MCODE"), "") << "a line that cannot be read";
  EXPECT_EQ(ecode(), ",ZDIVIDE,") << "the failed read left no trace";
  EXPECT_EQ(rt_error_count_get(), count + 1);
  // The place is that of the division, not the test*1 of the failed read.
  EXPECT_EQ(text_of(rt_zerror_place()), "t*7");
  EXPECT_EQ(zerror(), "<DIVIDE> :BAD^R:");
}

TEST(FrameWithoutInstance, OnlyLevelZeroAndErrorsStillRecord) {
  // There is no fixture here, so this makes sure that no earlier test has left a server block held
  // by the process.
  ASSERT_EQ(shm_server_block_held(), nullptr);
  // Without an instance level 0 is the only frame, so the very first push meets the limit.
  EXPECT_EQ(test::raised([] { rt_func_stack_push(); }), "STACKLIMIT ,ZSTACKLIMIT, rt_func_stack*143");
  EXPECT_EQ(rt_frame_level(), 0);
  // Clearing removes what the STACKLIMIT error recorded, so the checks below see ,M9, alone.
  rt_error_clear();
  swallow([] { rt_raise_mcode(9, ek_divide, "t", 1); });
  EXPECT_EQ(test::text_of(rt_error_get_ecode()), ",M9,");
  EXPECT_EQ(test::text_of(rt_frame_current()->ecode_item), ",M9,");
  // The error state belongs to the process and no TearDown runs here, so the test clears it for
  // those that follow.
  rt_error_clear();
}

TEST(HeapCopy, EmptyStringsShareOneValueThatIsNeverFreed) {
  Value* empty = rt_var_heap_copy(rt_var_push_bytes(0, nullptr));
  EXPECT_EQ(empty, rt_var_shared_empty());
  EXPECT_EQ(rt_var_heap_bytes("", 0), rt_var_shared_empty());
  // Freeing the shared value must do nothing, since other holders may point to it; the length read
  // next shows that it is still usable.
  rt_var_heap_free(empty);
  EXPECT_EQ(rt_var_string_length(rt_var_shared_empty()), 0u);

  const Value* number = rt_var_push_double(2.5);
  Value* copy = rt_var_heap_copy(number);
  // The copy keeps the kind of the value: a double stays a double and is not turned into text.
  EXPECT_EQ(rt_var_kind(copy), vk_double);
  EXPECT_EQ(rt_var_double(copy), 2.5);
  rt_var_heap_free(copy);
  rt_var_heap_free(nullptr);
  // The pushed values are dropped by hand, as no fixture resets the string stack.
  rt_var_stack_reset();
}

}  // namespace
}  // namespace kovra
