// The inter-job debugger's target side in process: the commands' statuses and resume
// codes as the listener gets them, and which breakpoints fire at a place.
#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/debug/rt_debug.h"
#include "engine/runtime/debug/rt_debug_wire.h"
#include "engine/runtime/process/rt_proc.h"
#include "tests/runtime/frame_fixture.h"

namespace kovra {
namespace {

// Plays the debugger against rt_debug_serve, with requests packed by the helpers below and
// statuses read from the replies. The attached debugger and its breakpoints are kept between
// calls, so a test must attach before it adds a breakpoint, and the fixture detaches at the end.
// For the breakpoint tests the current stack frame is given a place by hand, and the lookup is
// then asked whether something fires there.
constexpr int32_t kDebugger = 4001;
// A second sender, used to show what is refused while kDebugger is attached.
constexpr int32_t kOther = 4002;

struct Served {
  // The process state rt_debug_serve hands back, such as ps_frozen after an attach or ps_terminate
  // after dbg_detach_end.
  int32_t resume;
  int32_t status;  // -1: no reply
};

// The sender's number goes first in a request, before the arguments of the command. The status is
// the first integer of the reply; whatever follows it is not read.
Served serve(int32_t word, int32_t sender, const std::string& args = "", int32_t state = ps_running) {
  std::string request;
  rt_debug_put_int(request, sender);
  request += args;
  std::string reply;
  const int32_t resume = rt_debug_serve(word, state, request, reply);
  return {resume, reply.empty() ? -1 : DebugReader{reply}.next_int()};
}

// The order of the puts is the wire layout and must stay as it is: kind, label, offset, line,
// namespace, routine.
std::string breakpoint(int32_t kind, const std::string& label, int32_t offset, int32_t line, const std::string& nspace,
                       const std::string& routine) {
  std::string out;
  rt_debug_put_int(out, kind);
  rt_debug_put_text(out, label);
  rt_debug_put_int(out, offset);
  rt_debug_put_int(out, line);
  rt_debug_put_text(out, nspace);
  rt_debug_put_text(out, routine);
  return out;
}

// A removal names its breakpoint by line, namespace and routine only, so kind, label and offset
// play no part in it.
std::string removal(int32_t line, const std::string& nspace, const std::string& routine) {
  std::string out;
  rt_debug_put_int(out, line);
  rt_debug_put_text(out, nspace);
  rt_debug_put_text(out, routine);
  return out;
}

struct DebugTargetTest : test::FrameTest {
  void TearDown() override {
    // A test that stops at a failed ASSERT may still be attached, and the next test would inherit
    // that. With nobody attached the request just gets ds_no_debugger, which is ignored here.
    serve(dbg_detach, kDebugger);
    test::FrameTest::TearDown();
  }
  // The current frame's place.
  static void place(const std::string& label, int32_t offset, const std::string& routine, const std::string& nspace) {
    // Overwrites the frame on top at this moment, so a test that pushes frames must do so before
    // it calls place.
    StackFrame& frame = *rt_frame_current();
    test::set_name(frame.label, label);
    frame.line_offset = offset;
    test::set_name(frame.routine, routine);
    test::set_name(frame.nspace, nspace);
  }
};

TEST_F(DebugTargetTest, StatusesAndResumeCodes) {
  // The steps form one session and depend on their order: kDebugger becomes the owner at the first
  // attach, and from then on kOther may query but not attach, stop or resume. The process state is
  // not carried over; a step gives its own.
  const struct {
    int32_t word;
    int32_t sender;
    int32_t state;  // the process state before the request
    Served expected;
  } steps[] = {
      {dbg_query, kDebugger, ps_running, {ps_running, drs_running}},
      {dbg_detach, kDebugger, ps_running, {ps_running, ds_no_debugger}},
      {dbg_resume, kDebugger, ps_running, {ps_running, ds_no_debugger}},
      {dbg_attach, kDebugger, ps_running, {ps_frozen, ds_done}},
      {dbg_query, kOther, ps_frozen, {ps_frozen, drs_stopped}},
      {dbg_attach, kOther, ps_frozen, {ps_frozen, ds_other_debugger}},
      {dbg_stop, kOther, ps_frozen, {ps_frozen, ds_other_debugger}},
      {dbg_resume, kOther, ps_frozen, {ps_frozen, ds_other_debugger}},
      {dbg_resume, kDebugger, ps_frozen, {ps_running, ds_done}},
      {dbg_evaluate, kDebugger, ps_running, {ps_running, ds_not_stopped}},
      {dbg_stack, kDebugger, ps_running, {ps_running, ds_not_stopped}},
      {dbg_stop, kDebugger, ps_running, {ps_frozen, ds_done}},
      {dbg_detach_end, kDebugger, ps_frozen, {ps_terminate, ds_done}},
      {dbg_query, kDebugger, ps_running, {ps_running, drs_running}},
      {999, kDebugger, ps_running, {ps_running, -1}},
      {1011, kDebugger, ps_frozen, {ps_frozen, -1}},
  };
  // Unknown command words, 999 and 1011, get no reply and return the state they were given,
  // running or frozen.
  for (const auto& s : steps) {
    const Served got = serve(s.word, s.sender, "", s.state);
    EXPECT_EQ(got.status, s.expected.status) << s.word << " from " << s.sender;
    EXPECT_EQ(got.resume, s.expected.resume) << s.word << " from " << s.sender;
  }
}

// Each case: one breakpoint at a place, the frame at a place and level, the hook's move.
TEST_F(DebugTargetTest, WhichBreakpointsFireAndWhichStay) {
  const struct {
    const char* name;
    // A plain number is a step point, and the number is its level. It fires when the frame level
    // is not above it, and on a return only when the level is below it: kind 2 at level 1 fires
    // both ways, kind 1 at level 1 fires only without a return.
    int32_t kind;
    int level;
    // 1 when the look is made on a return to the frame, 0 otherwise.
    int returning;
    bool fires;
    bool stays;  // still there after the look
  } cases[] = {
      {"step into", bk_step_into, 1, 0, true, false},
      {"step into on a return", bk_step_into, 1, 1, true, false},
      {"step point at its level", 1, 1, 0, true, false},
      {"step point below its level", 2, 1, 0, true, false},
      {"step point above its level", 1, 2, 0, false, true},
      {"step point, return to its level", 1, 1, 1, false, true},
      {"step point, return below its level", 2, 1, 1, true, false},
      {"one-shot place", bk_once, 1, 0, true, false},
      {"one-shot place on a return", bk_once, 1, 1, true, false},
      {"persistent place", bk_persistent, 1, 0, true, true},
      {"persistent place on a return", bk_persistent, 1, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(serve(dbg_attach, kDebugger).status, ds_done);
    ASSERT_EQ(serve(dbg_break_add, kDebugger, breakpoint(c.kind, "L1", 2, 7, "USER", "DBGT")).status, ds_done);
    // Pushes as many frames as the case's level, counting from the empty stack that pop_all
    // leaves.
    for (int i = 0; i < c.level; ++i) rt_func_stack_push();
    place("L1", 2, "DBGT", "USER");
    EXPECT_EQ(rt_debug_find_breakpoint(c.returning), c.fires);
    // The first look already used up a one-time record, so only one that both fires and stays, the
    // persistent place, is found again.
    EXPECT_EQ(rt_debug_find_breakpoint(c.returning), c.fires && c.stays) << "a fired record that stays fires again";
    // A removal of what stays leaves nothing to fire at a place it matched.
    ASSERT_EQ(serve(dbg_break_remove, kDebugger, removal(7, "USER", "DBGT")).status, ds_done);
    // Looks with 0 because a persistent place does not fire on a return, so a look with 1 could
    // not tell that it is gone.
    EXPECT_FALSE(rt_debug_find_breakpoint(0));
    ASSERT_EQ(serve(dbg_detach, kDebugger).status, ds_done);
    // Back to level 0; otherwise the next case's frames would be added to these and its level
    // would be wrong.
    test::FrameTest::pop_all();
  }
}

// The place: label and offset, or the line of a frame without a label; the routine; the
// namespace unless the routine is a %-routine.
TEST_F(DebugTargetTest, PlaceMatch) {
  const Breakpoint at_label{bk_persistent, "L1", 2, 9, "USER", "DBGT"};
  // Set in USER, yet expected to match in %SYS and in TEMP, since the namespace is not compared
  // for a routine whose name starts with %.
  const Breakpoint percent{bk_persistent, "L1", 2, 9, "USER", "%DBGP"};
  const struct {
    const Breakpoint* b;
    const char* label;
    int32_t offset;
    const char* routine;
    const char* nspace;
    bool matches;
  } cases[] = {
      {&at_label, "L1", 2, "DBGT", "USER", true},       {&at_label, "L1", 3, "DBGT", "USER", false},
      {&at_label, "L2", 2, "DBGT", "USER", false},      {&at_label, "", 9, "DBGT", "USER", true},
      {&at_label, "", 2, "DBGT", "USER", false},        {&at_label, "L1", 2, "OTHER", "USER", false},
      {&at_label, "L1", 2, "DBGT", "TEMP", false},      {&percent, "L1", 2, "%DBGP", "%SYS", true},
      {&percent, "L1", 2, "%DBGP", "TEMP", true},       {&percent, "L1", 2, "DBGP", "USER", false},
  };
  for (const auto& c : cases) {
    place(c.label, c.offset, c.routine, c.nspace);
    // Asks the matching rule directly, so no attach and no stored breakpoint is needed; kinds and
    // levels do not come into it.
    EXPECT_EQ(rt_debug_breakpoint_matches(*rt_frame_current(), *c.b), c.matches)
        << c.b->routine << " at " << c.label << "+" << c.offset << "^|" << c.nspace << "|" << c.routine;
  }
}

}  // namespace
}  // namespace kovra
