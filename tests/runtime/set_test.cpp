// SET: one value into every target in source order, and the special-variable targets
// with their own rules.
#include <string>

#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "tests/runtime/variables_fixture.h"

namespace kovra {
namespace {

using test::cat;
using test::op;
using test::str;

using SetTest = test::VariablesTest;

std::string etrap_of(int level) {
  const Value* text = rt_frame_at(level)->etrap;
  return text ? std::string(rt_var_string_view(text)) : "(none)";
}

// Targets are stored left to right with a value fetched once; a target that fails
// leaves the ones before it set.
TEST_F(SetTest, TargetsTakeTheValueInSourceOrder) {
  EXPECT_EQ(screen("K  S (A,B,C(1))=7 W A,B,C(1)"), "777");
  EXPECT_EQ(screen("K  S (A,B)=$I(N) W A,B,N"), "111") << "the value is fetched once";
  EXPECT_EQ(screen("K  S A=1,A=A+1,(B,A)=A*10 W A,\"|\",B"), "20|20");

  const struct {
    const char* line;
    const char* raised;
    const char* after;
    const char* shown;
  } cases[] = {
      {"K  S (A,$X)=-1", "ILLEGAL VALUE ,M43, rt_dev", "W A", "-1"},
      {"K  S (A,B(\"\"),C)=2", "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils", "W A,$D(C)", "20"},
      {"K  S (A,^$J(1),C)=3", "COMMAND ,M29, kvr_ssvn", "W A,$D(C)", "30"},
      {"K  S (A,^G(1))=4", "NAMESPACE ,M26, kvr_global", "W A", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(failure_in(c.line), c.raised);
    EXPECT_EQ(screen(c.after), c.shown);
  }
}

TEST_F(SetTest, EcodeTrapsWithTheValueOrClears) {
  EXPECT_EQ(failure("S $EC=\"X\""), "ECODETRAP X kvr_runtime*4200");
  EXPECT_EQ(ecode(), "X");
  EXPECT_EQ(screen("W $EC S $EC=\"\" W \"|\",$EC"), "X|");
  EXPECT_EQ(ecode(), "");
  EXPECT_EQ(failure("S $EC=\",U13,\""), "ECODETRAP ,U13, kvr_runtime*4200");
  EXPECT_EQ(ecode(), ",U13,");
}

// SET $ETRAP replaces the text of the nearest level that has one; SET $ZTRAP keeps its
// value and turns it into an $ETRAP: "*" for the nearest level, else the current one.
TEST_F(SetTest, EtrapAndZtrapStoreWhereTheyBelong) {
  rt_func_stack_push();
  EXPECT_EQ(screen("S $ET=\"W 1\" W $ET"), "W 1");
  EXPECT_EQ(etrap_of(0), "W 1");
  EXPECT_EQ(etrap_of(1), "(none)");

  EXPECT_EQ(screen("S $ZT=\"*LBL^RTN\" W $ZT"), "*LBL^RTN");
  EXPECT_EQ(etrap_of(0), "g LBL^RTN");
  EXPECT_EQ(etrap_of(1), "(none)");

  rt_frame_current()->estack = 4;
  EXPECT_EQ(screen("S $ZT=\"LBL^RTN\" W $ZT,$ES"), "LBL^RTN0");
  EXPECT_EQ(etrap_of(1), "g:'$es LBL^RTN");
  EXPECT_EQ(etrap_of(0), "g LBL^RTN");
  EXPECT_TRUE(kvr_runtime_state().trap_stored);

  EXPECT_EQ(failure_in("S $ZT=\"L B\""), "SYNTAX ,ZSYNTAX, kvr_runtime");
  EXPECT_EQ(screen("W $ZT"), "LBL^RTN") << "a text that is no entry reference changes nothing";
  EXPECT_EQ(screen("S $ZT=\"\" W $ZT"), "");
  EXPECT_EQ(etrap_of(1), "g:'$es LBL^RTN");
  rt_func_stack_pop();
}

TEST_F(SetTest, DeviceAndErrorVariables) {
  EXPECT_EQ(written("S $X=5,$Y=3,$KEY=\"k\",$DEVICE=\"1,oops\",$ZE=\"<X>\" W $DEVICE,$ZE"),
            "$X=5,$Y=3,$KEY=\"k\",\"1,oops\",\"<X>\"");
  EXPECT_EQ(device.x, 5 + 6 + 3);
  EXPECT_EQ(device.key, "k");
  EXPECT_EQ(written("S $R=\"^A(1)\" W $R"), "\"^A(1)\"");

  device.record.ops.set_x = nullptr;
  device.record.ops.set_key = nullptr;
  EXPECT_EQ(written("S $X=9,$KEY=\"z\""), "") << "a device without the operation ignores it";
  EXPECT_EQ(device.key, "k");
  EXPECT_EQ(failure_in("S $Y=-1"), "ILLEGAL VALUE ,M43, rt_dev");
}

// A pending Ctrl-C is taken before a special variable changes, not before a variable.
TEST_F(SetTest, InterruptComesBeforeASpecialVariable) {
  interrupt_flag() = true;
  EXPECT_EQ(screen("S A=1"), "");
  EXPECT_EQ(failure("S B=2,$X=7"), "INTERRUPT ,ZINTERRUPT, rt_dev_con*199");
  EXPECT_EQ(device.x, 0);
  EXPECT_EQ(screen("W A,B"), "12");
}

// Compiled code sets only references and targets: anything else on the stack is refused.
TEST_F(SetTest, OtherValuesAsTargetsAreRefused) {
  EXPECT_EQ(run_tape(cat({str("x"), str("v"), op({67, 1})})).error, "BYTECODE");
  EXPECT_EQ(run_tape(cat({op({107}), str("v"), op({67, 1})})).error, "BYTECODE");
}

}  // namespace
}  // namespace kovra
