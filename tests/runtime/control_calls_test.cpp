// DO, extrinsic functions, GOTO and QUIT across levels and routines: entry references,
// the binding of actual to formal parameters, and the errors of calls.
#include <string>

#include "engine/storage/routines/kvr_routine_object.h"
#include "tests/runtime/control_fixture.h"
#include "tests/support/swapped_upcall.h"
#include "engine/runtime/interp/kvr_debug_upcalls.h"

namespace kovra {
namespace {

using test::Bytes;
using test::cat;
using test::i32;
using test::op;
using test::str;

struct CallsTest : test::ControlTest {
  void SetUp() override {
    ControlTest::SetUp();
    routine("R", {
                     "R W \"one\" Q",
                     " W \"two\" Q",
                     "L W \"L\" Q",
                     " W \"L+1\" Q",
                     " W \"L+2\" Q",
                     "F(A,B...) W A,\"|\",B F I=1:1:B W \"|\",$G(B(I),\"-\")",
                     " Q",
                     "E() Q \"e\"",
                     "N Q",
                     "P(X) S X=$G(X)+1 Q",
                     "G(A=1) S A=A+1 W A Q",
                     "S W $ST($ST,\"PLACE\") Q",
                     " W $ST($ST,\"PLACE\") Q",
                     "V(A,B) Q A_B",
                     "T() I 0",
                     " Q $T",
                     "K(A) K A Q",
                     "NF Q 7",
                     "H(A,,B) W $G(A,\"-\"),$G(B,\"-\") Q",
                 });
    routine("FALL", {"FALL W \"a\"", "F(X) W \"f\" Q"});
    routine("R2", {" W $ST(1,\"PLACE\") Q", " W $ST(1,\"PLACE\") Q", "LAST W \"last\""});
  }
};

TEST_F(CallsTest, EntryReferencesEnterTheirLines) {
  const struct {
    const char* line;
    const char* screen;
  } cases[] = {
      {"D ^R", "one"},
      {"D R^R", "one"},
      {"D L^R", "L"},
      {"D L+2^R", "L+2"},
      {"D L+0^R", "L"},
      {"D L^R,L+1^R W \"!\"", "LL+1!"},
      {"D:0 L^R D:1 L+1^R", "L+1"},
      {"D L^R:0,L+1^R:1", "L+1"},
      {"D S^R", "S^R"},
      {"D S+1^R", "S+1^R"},
      {"D ^R2", "+1^R2"},  // without a label the first line is +1
      {"D LAST^R2 W \"|\"", "last|"},  // running off the routine is a QUIT
      {"D ^FALL W \"|\"", "a|"},         // nor is a line with a formal list fallen into
      {"S X=\"L\" D @X^R", "L"},
      {"S X=\"R\" D L^|\"\"|@X", "L"},
      {"W $$NF^R(),$$NF^R", "77"},  // $$ with an empty list needs no formal list
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.screen) << c.line;
  EXPECT_EQ(rt_frame_level(), 0);
}

// An offset without a label (a call record made so) enters that line, as $STACK says.
TEST_F(CallsTest, AnOffsetWithoutALabelEntersThatLine) {
  const auto entry = [](int offset) {
    return cat({op({107}), i32(offset), op({107}), str("R2"), op({200, 10, 205})});
  };
  device.output.clear();
  EXPECT_EQ(run_tape(entry(2)).error, "");
  EXPECT_EQ(device.output, "+2^R2");
  device.output.clear();
  EXPECT_EQ(run_tape(entry(1)).error, "");
  EXPECT_EQ(device.output, "+1^R2");
  EXPECT_EQ(run_tape(entry(0)).error, "NOLINE");
  EXPECT_EQ(rt_error_state().ecode_item, ",M13,");
  EXPECT_EQ(run_tape(entry(4)).error, "NOLINE") << "three lines: +4 is past the end";
}

TEST_F(CallsTest, ParametersBindByValueByReferenceAndAsTheRest) {
  const struct {
    const char* line;
    const char* screen;
  } cases[] = {
      {"D F^R(1,2,3,4,5)", "1|4|2|3|4|5"},
      {"D F^R(1)", "1|0"},
      {"D F^R(1,2)", "1|1|2"},
      {"D F^R(1,,3)", "1|2|-|3"},   // an absent actual is no subscript
      {"S Z=8 D F^R(1,.Z,3) W \"|\",Z", "1|2|8|3|8"},  // a by-reference rest actual is copied
      {"S X=1 D P^R(.X) W X", "2"},
      {"S X=1 D P^R(X) W X", "1"},
      {"K X D P^R(.X) W X", "1"},  // an undefined variable passed by reference
      {"D G^R()", "2"},       // the default
      {"D G^R(5)", "6"},
      {"S Y=5 D G^R(.Y) W \"|\",Y", "6|6"},  // a default does not stop binding by reference
      {"W $$V^R(\"a\",\"b\"),$$E^R,$$E^R()", "abee"},
      {"S A=9 D K^R(.A) W $D(A)", "0"},  // KILL of the formal kills the caller's variable
      {"S A=1 D P^R(.A),P^R(.A) W A", "3"},
      {"D H^R(1,2,3)", "13"},  // an empty place keeps the formals after it in position
      {"D H^R(,,3)", "-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.screen) << c.line;
}

TEST_F(CallsTest, ExtrinsicsReturnTheirValueAndKeepTest) {
  EXPECT_EQ(screen("W 1+$$V^R(2,3)*2"), "48") << "operands pushed before the call are there after it";
  EXPECT_EQ(screen("I 1 W $$T^R(),$T"), "01") << "$TEST as it was before the call";
  EXPECT_EQ(screen("W $$V^R($$V^R(1,2),$$E^R)"), "12e");
}

TEST_F(CallsTest, CallErrors) {
  const struct {
    const char* line;
    const char* failure;
  } cases[] = {
      {"D X^R", "NOLINE ,M13, kvr_runtime*6305"},
      {"D L+99^R", "NOLINE ,M13, kvr_runtime*6306"},
      {"D L+(-1)^R", "NOLINE ,M12, kvr_runtime*6304"},
      {"D ^NONE", "NOROUTINE ,ZNOROUTINE, kvr_runtime*6410"},
      {"D L", "NOROUTINE ,ZNOROUTINE, kvr_runtime*6313"},  // direct mode runs no routine
      {"D ^R D L", "NOROUTINE ,ZNOROUTINE, kvr_runtime*6313"},  // nor after a call returns to it
      {"D P^R(1,2)", "PARAMETER ,ZPARAMETER, kvr_runtime*6320"},  // more actuals than formals
      {"D L^R(1)", "PARAMETER ,ZPARAMETER, kvr_runtime*6307"},
      {"D L^R()", "PARAMETER ,ZPARAMETER, kvr_runtime*6307"},
      {"W $$L^R(1)", "PARAMETER ,ZPARAMETER, kvr_runtime*6307"},
      {"W $$N^R", "COMMAND ,ZCOMMAND, kvr_runtime*6310"},
      {"D E^R()", "COMMAND ,ZCOMMAND, kvr_runtime*6309"},
      {"G L^R", "COMMAND ,ZCOMMAND, kvr_runtime*6308"},
      {"S X=\"L-1\" D @X^R", "SYNTAX ,ZSYNTAX, kvr_runtime*6303"},
      {"S X=\"9R\" D L^|\"\"|@X", "SYNTAX ,ZSYNTAX, kvr_runtime*6302"},
      {"Q 1", "COMMAND ,ZCOMMAND, kvr_runtime*6309"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.line), c.failure) << c.line;
    EXPECT_EQ(rt_frame_level(), 0) << c.line;
    EXPECT_EQ(rt_stack_depth(), 0u) << c.line;
  }
  failure("D L^R(1)");
  EXPECT_EQ(rt_error_state().text, "LABEL REQUIRES PARAMETER");
  failure("W $$L^R(1)");
  EXPECT_EQ(rt_error_state().text, "LABEL HAS NOT PARAMETERS");
  failure("S X=\"L-1\" D @X^R");
  EXPECT_EQ(rt_error_state().text, "LABEL REFERENCE EXPECTED");
  EXPECT_EQ(rt_error_state().value, "L-1");
  EXPECT_EQ(failure("W $$L^R"), "COMMAND ,ZCOMMAND, kvr_runtime*6310") << "$$ without actuals is not checked";
  EXPECT_EQ(screen("D L^R"), "L") << "the interpreter goes on";
}

TEST_F(CallsTest, LevelsNestToTheFrameLimit) {
  routine("DEEP", {"DEEP(N) Q:N=0  D DEEP(N-1) Q"});
  EXPECT_EQ(screen("D DEEP^DEEP(14) W $ST"), "0") << "FrameCount 16: fifteen levels above 0";
  EXPECT_EQ(failure_in("D DEEP^DEEP(15)"), "STACKLIMIT ,ZSTACKLIMIT, rt_func_stack");
  EXPECT_EQ(rt_frame_level(), 0);
}

TEST_F(CallsTest, GotoReplacesTheLevelsLine) {
  routine("J", {
                   "J W \"j\" G K",
                   " W \"never\"",
                   "K W \"k\" G:$G(X) M^J W \"-\"",
                   " Q",
                   "M W \"m\" Q",
                   "F F I=1:1:3 W I G:I=2 K",
                   "A(P) W P Q",
                   "B G A",
               });
  const struct {
    const char* line;
    const char* screen;
  } cases[] = {
      {"K X D ^J", "jk-"},
      {"S X=1 D ^J", "jkm"},
      {"K X D F^J", "12k-"},       // a GOTO ends the line's loops
      {"D B^J W \"|\"", "|"},        // a line with a formal list is not entered: QUIT
      {"X \"G K^J\" W \"|\"", "k-|"},  // an XECUTE runs the routine's lines until QUIT
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.screen) << c.line;
}

TEST_F(CallsTest, GotoInsideXecuteStaysAnXecuteLevel) {
  routine("XG", {"XG W $ST,$ST($ST)", " W \"+\",$ST($ST,\"PLACE\")", "END W \"end\""});
  EXPECT_EQ(screen("X \"G ^XG\" W \"|\",$ST"), "1XECUTE+@end|0") << "running off the routine ends the XECUTE";
  EXPECT_EQ(screen("X \"G END^XG\",\"W 2\""), "end2");
  EXPECT_EQ(rt_frame_level(), 0);
}

// A routine replaced while a level is away from it: the return to it raises EDITED.
TEST_F(CallsTest, RoutineChangedUnderAnActiveDoIsEdited) {
  routine("A", {"A D ^B W \"back\" Q"});
  routine("B", {"B W \"b\" Q"});
  static int replaced = 0;
  replaced = 0;
  device.output.clear();
  {
    const test::SwappedUpcall replacing(kvr_debug_place, [](int flag) {
      const std::string_view current = rt_counted_name(kvr_runtime_current_slot().routine);
      if (flag == 0 && current == "B" && replaced++ == 0) routine("A", {"A W \"new\" Q"});
    });
    EXPECT_EQ(failure_in("D ^A"), "EDITED ,ZEDITED, kvr_runtime");
    EXPECT_EQ(device.output, "b");
    EXPECT_EQ(zerror().substr(0, 8), "<EDITED>");
    EXPECT_EQ(rt_frame_level(), 0);
  }
  EXPECT_EQ(screen("D ^A"), "new") << "a new call takes the new routine";
}

TEST_F(CallsTest, ZCommandsAndFunctionsCallTheirSystemRoutines) {
  system_routine("%ZCMD", {"ZHELLO(X) W \"hello \",X Q", "ZBYE W \"bye\" Q"});
  system_routine("%ZFUNC", {"ZTWICE(X) Q X*2", "ZONE() Q 1"});
  EXPECT_EQ(screen("ZHELLO 5,\"x\""), "hello 5hello x");
  EXPECT_EQ(screen("ZBYE  zbye"), "byebye") << "the name in upper case is the label";
  EXPECT_EQ(screen("W $ZTWICE(4),$ZONE"), "81");
  EXPECT_EQ(failure_in("ZNOPE"), "NOZROUTINE ,ZNOZROUTINE, kvr_runtime");
  EXPECT_EQ(failure_in("W $ZNOPE(1)"), "NOZROUTINE ,ZNOZROUTINE, kvr_runtime");
}

TEST_F(CallsTest, WriteMnemonicCallsTheDevicesMnemonicSpace) {
  EXPECT_EQ(failure("W /CUP(1,2)"), "MNEMSPACE ,M26, kvr_runtime*6312");
  routine("MN", {"CUP(X,Y) W \"<\",X,\",\",Y,\">\" Q", "CLR W \"clr\" Q"});
  device.record.mnemonic_space.length = 2;
  device.record.mnemonic_space.bytes[0] = 'M';
  device.record.mnemonic_space.bytes[1] = 'N';
  EXPECT_EQ(screen("W /cup(1,1+1),/CLR,\"|\""), "<1,2>clr|");
  EXPECT_EQ(failure_in("W /CLR(1)"), "PARAMETER ,ZPARAMETER, kvr_runtime");
  device.record.mnemonic_space.length = 0;
}

}  // namespace
}  // namespace kovra
