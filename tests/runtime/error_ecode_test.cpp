// $ECODE as the recorders build it, the switches that keep it alone, and SET $ECODE.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/runtime/frame_fixture.h"
#include "engine/runtime/interp/rt_error_frames.h"

namespace kovra {
namespace {

using test::FrameTest;
using test::swallow;
using test::text_of;

using EcodeTest = FrameTest;

// Neighbouring items share one comma: ,M6, followed by ,ZSYNTAX, gives ,M6,ZSYNTAX, with no
// doubled comma. The state's ecode_item is kept apart from that list and holds just the last item
// with both its commas.
TEST_F(EcodeTest, ErrorsInARowAppendTheirItems) {
  swallow([] { rt_raise_mcode(6, ek_undefined, "kvr_local", 10); });
  EXPECT_EQ(ecode(), ",M6,");
  swallow([] { rt_raise_kind(ek_syntax, "kvr_parser", 20); });
  EXPECT_EQ(ecode(), ",M6,ZSYNTAX,");
  swallow([] { rt_raise_ztrap(str("X")); });
  EXPECT_EQ(ecode(), ",M6,ZSYNTAX,ZZTRAP,");
  EXPECT_EQ(rt_error_state().ecode_item, ",ZZTRAP,") << "the last error's own item";
}

TEST_F(EcodeTest, SetEcodeTakesTheValueAsItIsAndRaisesEcodetrap) {
  // The value is stored before the exception leaves, and no commas are added to it. This raiser is
  // passed no place, unlike rt_raise_mcode, so the expected place is a fixed one in the runtime.
  const mexception e = test::raised_exception([] { rt_raise_ecode(str("ABC")); });
  EXPECT_EQ(e.kind, ek_ecodetrap);
  EXPECT_EQ(ecode(), "ABC");
  EXPECT_EQ(text_of(rt_zerror_place()), "kvr_runtime*4200");
  EXPECT_EQ(zerror(), "<ECODETRAP>");
  swallow([] { rt_raise_mcode(9, ek_divide, "rt_math", 376); });
  EXPECT_EQ(ecode(), "ABC,M9,") << "a comma goes before an item appended to a value without one";

  // A SET replaces the old list instead of appending to it: ABC,M9, is gone and only 42 remains.
  swallow([] { rt_raise_ecode(rt_var_push_int(42)); });
  EXPECT_EQ(ecode(), "42") << "a number as its text";
}

// Appending stays below 512 bytes; an item that would reach it restarts $ECODE.
TEST_F(EcodeTest, AnItemThatWouldReach512BytesRestartsEcode) {
  // Cases one byte apart pin the longest start that still takes each item: 506 for ,M9, and 503
  // for ,ZSYNTAX, and 505 for ,ZZTRAP,. The resulting lengths are 510, 512 and 513, so the switch
  // point has to be kept per recorder and not as one total.
  const struct {
    const char* what;
    std::size_t before;  // bytes of $ECODE set first ("x" repeated, no final comma)
    std::function<void()> raise;
    std::string item;
    bool appended;
  } cases[] = {
      {"M item at 506", 506, [] { rt_raise_mcode(9, ek_divide, "t", 1); }, ",M9,", true},
      {"M item at 507", 507, [] { rt_raise_mcode(9, ek_divide, "t", 1); }, ",M9,", false},
      {"M item at 510", 510, [] { rt_raise_mcode(6, ek_undefined, "t", 1); }, ",M6,", false},
      {"SYNTAX at 503", 503, [] { rt_raise_kind(ek_syntax, "t", 1); }, ",ZSYNTAX,", true},
      {"SYNTAX at 504", 504, [] { rt_raise_kind(ek_syntax, "t", 1); }, ",ZSYNTAX,", false},
      {"ZTRAP at 505", 505, [] { rt_raise_ztrap(rt_var_push_bytes(0, nullptr)); }, ",ZZTRAP,", true},
      {"ZTRAP at 506", 506, [] { rt_raise_ztrap(rt_var_push_bytes(0, nullptr)); }, ",ZZTRAP,", false},
      {"a long SET value", 32767, [] { rt_raise_kind(ek_syntax, "t", 1); }, ",ZSYNTAX,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before(c.before, 'x');
    // SET $ECODE overwrites whatever the previous case left, so the cases do not depend on their
    // order.
    swallow([&] { rt_raise_ecode(str(before)); });
    ASSERT_EQ(ecode(), before);
    swallow(c.raise);
    // The filler has no final comma, so the item goes on with its own leading comma. On a restart
    // the filler is dropped entirely and the item stands alone.
    EXPECT_EQ(ecode(), c.appended ? before + c.item : c.item);
  }
}

// With ecode_recording off an error still updates the kind, the place and $ZERROR; only $ECODE and
// the frame's item stay at the earlier ,M6,. The line offset 0 is left out of the place, which
// reads L^R and not L+0^R.
TEST_F(EcodeTest, RecordingOffLeavesEcodeAndFramesButNotZerror) {
  push(fk_do, "L", 0, "R");
  swallow([] { rt_raise_mcode(6, ek_undefined, "t", 1); });
  rt_error_state().ecode_recording = false;
  swallow([] { rt_raise_kind(ek_divide, "rt_math", 99, str("y")); });
  rt_error_state().ecode_recording = true;
  EXPECT_EQ(ecode(), ",M6,");
  EXPECT_EQ(stack(1, "ECODE"), ",M6,") << "the frame keeps the item of the recorded error";
  EXPECT_EQ(rt_error_state().kind, ek_divide);
  EXPECT_EQ(text_of(rt_zerror_place()), "rt_math*99");
  EXPECT_EQ(zerror(), "<DIVIDE> :L^R: *y");

  swallow([] { rt_raise_ecode(str("NEW")); });
  rt_error_state().ecode_recording = false;
  swallow([] { rt_raise_ecode(str("LOST")); });
  rt_error_state().ecode_recording = true;
  EXPECT_EQ(ecode(), "NEW") << "SET $ECODE with recording off still raises but keeps $ECODE";
}

TEST_F(EcodeTest, ClearingEmptiesEcodeTheFrameItemsAndTheTrapFlag) {
  push(fk_do, "L", 0, "R");
  swallow([] { rt_raise_kind(ek_syntax, "t", 1); });
  // The flag is set by hand so that the clearing has something to reset.
  rt_frame_current()->trap_flag = 1;
  ASSERT_EQ(stack(1, "ECODE"), ",ZSYNTAX,");
  rt_error_clear();
  EXPECT_EQ(ecode(), "");
  EXPECT_EQ(stack(1, "ECODE"), "");
  EXPECT_EQ(rt_frame_current()->info_kind, 0);
  EXPECT_EQ(rt_frame_current()->ecode_item, nullptr);
  EXPECT_EQ(rt_frame_current()->trap_flag, 0);
  swallow([] { rt_raise_mcode(9, ek_divide, "t", 1); });
  EXPECT_EQ(ecode(), ",M9,") << "a new error after the clearing starts afresh";
}

TEST_F(EcodeTest, EveryRecorderCountsOnce) {
  // The counter is compared with its starting value, not with a fixed number. Five raises without
  // a pushed frame and one with a frame give start + 6.
  const uint64_t start = rt_error_count_get();
  swallow([] { rt_raise_kind(ek_syntax, "t", 1); });
  swallow([] { rt_raise_mcode(9, ek_divide, "t", 1); });
  swallow([] { rt_raise_kind_text(ek_syntax, 1, "t", "COMMAND"); });
  swallow([] { rt_raise_ztrap(str("Z")); });
  swallow([] { rt_raise_ecode(str("E")); });
  push(fk_do, "L", 0, "R");  // a frame whose source line cannot be read: no extra count
  swallow([] { rt_raise_kind(ek_syntax, "t", 1); });
  EXPECT_EQ(rt_error_count_get(), start + 6);
  EXPECT_EQ(rt_error_state().kind, ek_syntax) << "reading a frame's source line keeps the error being recorded";
  // rt_error_count_next advances the counter and returns the new value, while rt_error_count_get
  // only reads it.
  EXPECT_EQ(rt_error_count_next(), start + 7);
  EXPECT_EQ(rt_error_count_get(), start + 7);
}

}  // namespace
}  // namespace kovra
