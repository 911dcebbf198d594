// $ZERROR: the mnemonic, the M place of the level the error belongs to, the offending
// value; the ZTRAP command's form; the 32767-byte bound.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "tests/runtime/frame_fixture.h"

namespace kovra {
namespace {

using test::FrameTest;
using test::swallow;
using test::text_of;

// The tests change the current slot's routine name and the place_recording switch, which popping
// frames does not restore. reset puts both back, between table cases as well as at the end, so
// that one case cannot alter the place shown by the next.
struct ZerrorTest : FrameTest {
  void TearDown() override {
    reset();
    FrameTest::TearDown();
  }
  static void reset() {
    test::set_name(kvr_runtime_current_slot().routine, {});
    rt_error_state().place_recording = true;
    pop_all();
  }
};

// The levels an error is raised over.
enum Levels { direct, in_do, xecute_over_do, xecute_only, do_without_routine, without_place_recording };

void make_levels(Levels levels) {
  switch (levels) {
    case direct:
      break;
    case in_do:
      FrameTest::push(fk_do, "LBL", 2, "RTN");
      break;
    // Two XECUTE levels lie on top of the DO, so the place is found only if the search goes down
    // past both of them.
    case xecute_over_do:
      FrameTest::push(fk_do, "LBL", 2, "RTN");
      FrameTest::push(fk_xecute);
      FrameTest::push(fk_xecute);
      break;
    case xecute_only:
      FrameTest::push(fk_xecute);
      break;
    // The frame has a label but no routine name, so the routine comes from the current slot,
    // giving TOP^CUR.
    case do_without_routine:
      test::set_name(kvr_runtime_current_slot().routine, "CUR");
      FrameTest::push(fk_do, "TOP");
      break;
    // The DO level does have a place, so its absence from $ZERROR can only come from the switch.
    case without_place_recording:
      FrameTest::push(fk_do, "LBL", 2, "RTN");
      rt_error_state().place_recording = false;
      break;
  }
}

// The place stands between colons and the value follows a space and an asterisk. A compiler
// error's expected text goes straight after the place when a value follows, as in
// :LBL+2^RTN:COMMAND: *S X, but after a space when none does. Without a place the colons remain,
// which gives <SYNTAX> :: COMMAND.
TEST_F(ZerrorTest, FormsByPlaceAndValue) {
  const auto undefined = [] { rt_raise_kind(ek_undefined, "kvr_local", 1); };
  const auto undefined_x = [] { rt_raise_kind(ek_undefined, "kvr_local", 1, str("x")); };
  const struct {
    Levels levels;
    std::function<void()> raise;
    // A std::string and not a char pointer, because one expected text holds a zero byte and is
    // built with its explicit length of 16.
    std::string zerror;
  } cases[] = {
      {direct, undefined, "<UNDEFINED>"},
      {direct, undefined_x, "<UNDEFINED> *x"},
      {in_do, undefined, "<UNDEFINED> :LBL+2^RTN:"},
      {in_do, undefined_x, "<UNDEFINED> :LBL+2^RTN: *x"},
      {xecute_over_do, undefined_x, "<UNDEFINED> :LBL+2^RTN: *x"},
      {xecute_only, undefined_x, "<UNDEFINED> *x"},
      {do_without_routine, undefined, "<UNDEFINED> :TOP^CUR:"},
      {without_place_recording, undefined_x, "<UNDEFINED> *x"},
      // A standard code shows the mnemonic of its kind.
      {in_do, [] { rt_raise_mcode(6, ek_undefined, "kvr_local", 1, str("y")); }, "<UNDEFINED> :LBL+2^RTN: *y"},
      // Values: a reference as its text, numbers in canonic form, a string as it is.
      {direct, [] { rt_raise_kind(ek_undefined, "t", 1, rt_linear_parse_ref(str("^|\"SYS\"|G(1,\"a\"\"b\",2.5)"))); },
       "<UNDEFINED> *^|\"SYS\"|G(1,\"a\"\"b\",2.5)"},
      {direct, [] { rt_raise_kind(ek_undefined, "t", 1, rt_linear_parse_ref(str("loc(\"k\")"))); },
       "<UNDEFINED> *loc(\"k\")"},
      {direct, [] { rt_raise_kind(ek_divide, "t", 1, rt_var_push_double(0.5)); }, "<DIVIDE> *.5"},
      {direct, [] { rt_raise_kind(ek_maxnumber, "t", 1, rt_var_push_int64(-12345678901)); },
       "<MAXNUMBER> *-12345678901"},
      {direct, [] { rt_raise_kind(ek_undefined, "t", 1, str(std::string("a\0b", 3))); },
       std::string("<UNDEFINED> *a\0b", 16)},
      {direct, [] { rt_raise_kind(ek_undefined, "t", 1, str("")); }, "<UNDEFINED> *"},
      // A compiler error with what it expected.
      {in_do, [] { rt_raise_kind_text(ek_syntax, 1, "kvr_parser", "COMMAND", "S X"); },
       "<SYNTAX> :LBL+2^RTN:COMMAND: *S X"},
      {in_do, [] { rt_raise_kind_text(ek_syntax, 1, "kvr_parser", "COMMAND"); }, "<SYNTAX> :LBL+2^RTN: COMMAND"},
      {direct, [] { rt_raise_kind_text(ek_syntax, 1, "kvr_parser", "COMMAND", "S X"); }, "<SYNTAX> :COMMAND: *S X"},
      {direct, [] { rt_raise_kind_text(ek_syntax, 1, "kvr_parser", "COMMAND"); }, "<SYNTAX> :: COMMAND"},
      // SET $ECODE shows no value.
      {in_do, [] { rt_raise_ecode(str(",U1,")); }, "<ECODETRAP> :LBL+2^RTN:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zerror);
    // The levels must exist before the raise, since the place is taken from them, and $ZERROR is
    // compared before reset pops them.
    make_levels(c.levels);
    swallow(c.raise);
    EXPECT_EQ(zerror(), c.zerror);
    reset();
  }
}

TEST_F(ZerrorTest, ZtrapShowsThirtyTwoBytesAndTheCurrentLevelsPlaceOnly) {
  const std::string argument = "abcdefghijklmnopqrstuvwxyz0123456789";  // 36 characters
  ASSERT_EQ(argument.size(), 36u);
  swallow([&] { rt_raise_ztrap(str(argument)); });
  // The first 32 bytes end at the digit 5, so 6789 is lost. The argument becomes part of the
  // mnemonic and is not shown as a value after an asterisk.
  EXPECT_EQ(zerror(), "<Z" + argument.substr(0, 32) + ">");
  EXPECT_EQ(text_of(rt_zerror_place()), "*0");
  EXPECT_EQ(rt_error_state().kind, ek_ztrap);

  push(fk_do, "LBL", 2, "RTN");
  swallow([] { rt_raise_ztrap(str("E1")); });
  EXPECT_EQ(zerror(), "<ZE1> :LBL+2^RTN:");
  // The same stacking gives a place for rt_raise_kind, which searches below an XECUTE; the ZTRAP
  // form looks at the top level alone.
  push(fk_xecute);
  swallow([] { rt_raise_ztrap(rt_var_push_int(7)); });
  EXPECT_EQ(zerror(), "<Z7>") << "inside an XECUTE the level below is not looked at";
}

TEST_F(ZerrorTest, TextsAreCutAt32767Bytes) {
  push(fk_do, "LBL", 2, "RTN");
  const std::string huge(32767, 'v');
  swallow([&] { rt_raise_kind(ek_maxstring, "t", 1, str(huge)); });
  const std::string head = "<MAXSTRING> :LBL+2^RTN: *";
  // The head takes 25 bytes, which leaves 32742 for the value. The bound applies to the whole
  // text, so the value is what gets shortened.
  EXPECT_EQ(zerror(), head + huge.substr(0, 32767 - head.size()));

  swallow([&] { rt_raise_kind_text(ek_syntax, 1, "t", huge, huge); });
  EXPECT_EQ(zerror().size(), 32767u);
  // The mnemonic and place take 20 bytes, so the four v's show that the expected text starts right
  // behind them.
  EXPECT_EQ(zerror().substr(0, 24), "<SYNTAX> :LBL+2^RTN:vvvv");

  // The formatted text goes directly into $ZERROR, with no mnemonic or place added. The precision
  // 3 cuts xyzw to xyz.
  rt_zerror_format("%s|%d|%.*s|%%", "a", -5, 3, "xyzw");
  EXPECT_EQ(zerror(), "a|-5|xyz|%");
}

TEST_F(ZerrorTest, SetZerrorStoresTheValueText) {
  rt_zerror_set(str("my text"));
  EXPECT_EQ(zerror(), "my text");
  // A number is stored as its canonic text.
  rt_zerror_set(rt_var_push_double(-1.25));
  EXPECT_EQ(zerror(), "-1.25");
  swallow([] { rt_raise_kind(ek_divide, "t", 1); });
  EXPECT_EQ(zerror(), "<DIVIDE>") << "the next error replaces it";
}

}  // namespace
}  // namespace kovra
