// Special variables and the commands at this stage: IF, ELSE and postconditionals with
// $TEST, NEW of $ETRAP, $ESTACK and $TEST, ZTRAP, a stored line's SYNTAX, and the forms
// of the time, process and device variables.
#include <cstring>
#include <regex>
#include <string>

#include "engine/storage/shared/db_name_context.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "platform/process.h"
#include "tests/runtime/interpreter_fixture.h"

namespace kovra {
namespace {

using test::cat;
using test::op;
using test::str;

using InterpSvnTest = test::InterpreterTest;

// Each line runs after the ones before it, in one process: $TEST carries over.
TEST_F(InterpSvnTest, IfElseAndPostconditionalsFollowTest) {
  // IF leaves its result in $TEST, and ELSE and the argumentless IF only read it, so the order of
  // the rows matters. In a comma list the first false condition decides: "0x" counts as 0, so
  // after 1,"0x" $TEST is 0, while "2x" counts as 2 and is true. NEW $TEST=7 shows 1 because a
  // truth value is stored, not the number.
  const struct {
    const char* line;
    const char* written;
  } steps[] = {
      {"W $T", "\"0\""},
      {"I 1 W \"a\"", "\"a\""},
      {"W $T", "\"1\""},
      {"E  W \"b\"", ""},
      {"I  W \"c\"", "\"c\""},
      {"I 0 W \"d\"", ""},
      {"W $T", "\"0\""},
      {"E  W \"e\"", "\"e\""},
      {"I  W \"f\"", ""},
      {"I 1,\"0x\" W \"g\"", ""},
      {"I \"2x\",1 W \"h\"", "\"h\""},
      {"W:0 \"i\" W:1 \"j\" W:\"\" \"k\"", "\"j\""},
      {"I 1 W 1 I 0 W 2", "\"1\""},
      {"N $T=0 W $T", "\"0\""},
      {"N $T W $T", "\"0\""},
      {"N $T=7 W $T", "\"1\""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    EXPECT_EQ(written(s.line), s.written);
  }
}

TEST_F(InterpSvnTest, NewFormsOfEtrapEstackAndTest) {
  // The empty $ETRAP adds no item to the expected output, so the first item is the "|" written
  // after it.
  EXPECT_EQ(written("W $ET,\"|\" N $ET=\"D ^ERR\" W $ET"), "\"|\",\"D ^ERR\"");
  EXPECT_TRUE(kvr_runtime_state().trap_stored);
  EXPECT_EQ(written("N $ET W $ET"), "\"D ^ERR\"") << "NEW $ETRAP keeps the text in effect";
  // $ESTACK is set in the frame by hand so that the 0 after NEW differs from what was there
  // before.
  rt_frame_current()->estack = 5;
  EXPECT_EQ(written("W $ES N $ES W $ES"), "\"5\",\"0\"");
  EXPECT_EQ(written("W $Q,$ZN,$TL,$ST"), "\"0\",\"0\",\"0\"") << "$ZNAME is empty in direct mode";
  EXPECT_FALSE(kvr_runtime_state().trap_stored) << "cleared when a new line run starts";
}

TEST_F(InterpSvnTest, ErrorVariablesAndZtrap) {
  EXPECT_EQ(written("W $EC,$ZE,$ZT"), "");
  // The text of ZTRAP appears in $ZERROR after a Z and is cut at 32 characters: the 40 digits of
  // the second row end at ...8901. $ECODE is the same with or without a text.
  const struct {
    const char* line;
    const char* error;
    const char* ecode;
    const char* zerror;
  } cases[] = {
      {"ZT \"abc\"", "ZTRAP", ",ZZTRAP,", "<Zabc>"},
      {"ZT \"0123456789012345678901234567890123456789\"", "ZTRAP", ",ZZTRAP,", "<Z01234567890123456789012345678901>"},
      {"ZT", "ZTRAP", ",ZZTRAP,", "<ZTRAP>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Without the clear, a case could pass on the $ECODE and $ZERROR left by the case before it.
    rt_error_clear();
    EXPECT_EQ(run(c.line).error, c.error);
    EXPECT_EQ(ecode(), c.ecode);
    EXPECT_EQ(zerror(), c.zerror);
  }
  // The values of the last case are still there in a later line, so starting a line does not reset
  // them.
  EXPECT_EQ(written("W $EC,\"|\",$ZE"), "\",ZZTRAP,\",\"|\",\"<ZTRAP>\"");
}

// A routine line that failed to compile keeps its rest of text, which raises SYNTAX when
// execution reaches it, after what ran before it.
TEST_F(InterpSvnTest, StoredSyntaxErrorRaisesWithItsText) {
  // The source text is pushed just before the ops that raise, and $ZERROR shows it after the
  // asterisk. The write of "no" behind them must not run.
  const test::Outcome outcome = run_tape(cat({str("ok"), op({4}), str("W (1"), op({254, 133}), str("no"), op({4})}));
  EXPECT_EQ(outcome.error, "SYNTAX");
  EXPECT_EQ(outcome.written, "\"ok\"");
  EXPECT_EQ(ecode(), ",ZSYNTAX,");
  EXPECT_EQ(zerror(), "<SYNTAX> *W (1");
}

TEST_F(InterpSvnTest, TimeProcessAndGuidVariablesHaveTheirForms) {
  const struct {
    const char* line;
    const char* form;
  } cases[] = {
      {"W $H", "[0-9]+,[0-9]+"},
      {"W $ZTS", "[0-9]+,[0-9]+\\.[0-9]*"},
      {"W $ZTZ", "-?[0-9]+"},
      {"W $ZH", "[0-9]+(\\.[0-9]*)?"},
      {"W $ZGUID", "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    written(c.line);
    // regex_match must cover the whole output, so stray characters before or after the value fail
    // too.
    EXPECT_TRUE(std::regex_match(device.output, std::regex(c.form))) << device.output;
    device.output.clear();
  }
  EXPECT_EQ(written("W $J"), "\"" + std::to_string(platform_process_id()) + "\"");
  written("W $ZGUID,\" \",$ZGUID");
  // A GUID of this form has 32 digits and 4 hyphens, 36 characters, so the blank is at index 36
  // and the second GUID starts at 37.
  EXPECT_NE(device.output.substr(0, 36), device.output.substr(37)) << "each $ZGUID is new";
}

TEST_F(InterpSvnTest, DeviceVariablesComeFromTheCurrentDevice) {
  // Each argument is evaluated after the one before it was written: $X is 3 after "abc", and the
  // new line raises $Y from 0 to 1.
  EXPECT_EQ(written("W \"abc\",$X,$Y,!,$Y"), "\"abc\",\"3\",\"0\",!,\"1\"");
  device.key = "K";
  device.za = 7;
  device.zb = "\r";
  device.zeof = 1;
  // $DEVICE is set through its own call, while the other values are placed in the fields of the
  // test device.
  rt_dev_set_device_var(rt_var_push_cstr("1,ok"));
  EXPECT_EQ(written("W $IO,$P,$KEY,$ZA,$ZEOF,$D"), "\"REC\",\"REC\",\"K\",\"7\",\"1\",\"1,ok\"");
  EXPECT_EQ(written("W $ZB"), "\"\r\"");
}

TEST_F(InterpSvnTest, NamespaceVariableAndSwitch) {
  ProcessContext& context = rt_name_utils_context();
  // The name is copied without a terminator, so namespace_length has to be set with it.
  std::memcpy(context.namespace_name, "USER", 4);
  context.namespace_length = 4;
  EXPECT_EQ(written("W $ZNSPACE"), "\"USER\"");
  EXPECT_EQ(written("ZN \"USER\" W 1"), "\"1\"") << "the current one: nothing to do";
  EXPECT_EQ(run("ZN \"NOWHERE\"").error, "NAMESPACE");
  EXPECT_EQ(ecode(), ",M26,");
}

}  // namespace
}  // namespace kovra
