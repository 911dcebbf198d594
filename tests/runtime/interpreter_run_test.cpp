// A run as a whole: its modes, the stacks it hands back, how errors, HALT and bad code
// leave it, and the limits of the EvalStack.
#include <string>
#include <vector>

#include "engine/runtime/interp/kvr_routine_loader.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "tests/runtime/interpreter_fixture.h"
#include "tests/support/memory_routine_store.h"
#include "tests/support/routine_object_builder.h"
#include "tests/support/value_helpers.h"
#include "tests/support/swapped_upcall.h"

namespace kovra {
namespace {

using test::Bytes;
using test::cat;
using test::i32;
using test::op;
using test::str;

struct InterpRunTest : test::InterpreterTest {
  // Something the caller keeps on both stacks across a run.
  void SetUp() override {
    InterpreterTest::SetUp();
    kept = rt_var_push_cstr("kept");
    rt_stack_push(kept);
    entry = {rt_var_stack_mark(), rt_stack_depth()};
  }

  void expect_stacks_as_at_entry() {
    EXPECT_EQ(rt_var_stack_mark(), entry.string_top);
    EXPECT_EQ(rt_stack_depth(), entry.eval_depth);
    EXPECT_EQ(rt_stack_top(), kept) << "the caller's operand survives";
    EXPECT_EQ(rt_var_string_view(kept), "kept");
  }

  const Value* kept = nullptr;
  StackMarks entry{};
};

TEST_F(InterpRunTest, StacksComeBackToTheirEntryMarksHoweverTheRunEnds) {
  const struct {
    const char* line;
    const char* error;
    bool halted;
  } cases[] = {
      {"W 1+2,!", "", false},
      {"W \"a\"_\"b\",3*4 W 5", "", false},
      {"W 1+(2*(3-(4/0)))", "DIVIDE", false},
      {"W 1 H  W 2", "", true},
      {"W $S(0:1)", "SELECT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const test::Outcome outcome = run(c.line);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.halted, c.halted);
    expect_stacks_as_at_entry();
  }
}

TEST_F(InterpRunTest, WriteReachesTheDeviceInOrder) {
  EXPECT_EQ(written("W 1+2,!"), "\"3\",!");
  EXPECT_EQ(device.output, "3\n");
  EXPECT_EQ(written("W *65,?5,\"a\",#,!,\"\""), "*65,?5,\"a\",#,!") << "an empty value writes nothing";
  EXPECT_EQ(written("W \"ab\",$X,\" \",$Y"), "\"ab\",\"2\",\" \",\"1\"") << "# then ! left $Y at 1";
}

TEST_F(InterpRunTest, AnEmptyTapeOrAnUnknownModeReturnsAtOnce) {
  for (const int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    const test::Outcome outcome = run_tape({}, mode);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.written, "");
    expect_stacks_as_at_entry();
  }
  for (const int mode : {0, 5, -1}) {
    SCOPED_TRACE(mode);
    const test::Outcome outcome = run_tape(cat({str("no"), op({4})}), mode);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.written, "");
  }
  expect_stacks_as_at_entry();
}

// Modes 2 and 3 run a line appended behind the code already on the tape; mode 1 starts
// a fresh tape.
TEST_F(InterpRunTest, AppendedLinesRunBehindTheTape) {
  EXPECT_EQ(run("W 1").written, "\"1\"");
  const int32_t first = exec->tape.length;
  EXPECT_EQ(run("W 2", em_append).written, "\"2\"");
  EXPECT_EQ(exec->tape.length, 2 * first) << "the first line is still on the tape";
  EXPECT_EQ(run("W 3", em_append_2).written, "\"3\"");
  EXPECT_EQ(run("W 4").written, "\"4\"");
  EXPECT_EQ(exec->tape.length, first);
  expect_stacks_as_at_entry();
}

// The end of a line at the level the run began on ends the run: code after it is not
// reached.
TEST_F(InterpRunTest, EndOfLineAtTheEntryLevelEndsTheRun) {
  const test::Outcome outcome = run_tape(cat({str("a"), op({4, 205}), str("b"), op({4})}));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.written, "\"a\"");
}

TEST_F(InterpRunTest, BadCodeRaisesBytecode) {
  const struct {
    const char* what;
    Bytes code;
    const char* shown;
  } cases[] = {
      {"unassigned 141", op({141}), "141"},
      {"unassigned 41", op({41}), "41"},
      {"unassigned 153", op({153}), "153"},
      {"unassigned 164", op({164}), "164"},
      {"the trap entry is never on a tape", op({253}), "253"},
      {"the XECUTE guard", op({87}), "87"},
      {"invalid, after its byte", op({255, 7}), "255"},
      {"extended 38", op({254, 38}), "254 38"},
      {"extended 170", op({254, 170}), "254 170"},
      {"extended 255", op({254, 255}), "254 255"},
      // (no code shown: the built-in's code is an operand)
      {"a fused store of a code that is no built-in it takes", op({34, 4, 0, 0, 1, 0, 'X'}), ""},
      {"a call with operands of a code that is no built-in it takes", op({68, 4}), ""},
      {"a call with an operand that is no read", op({68, 55, 4}), ""},
      {"a store with operands of a code that is no built-in it takes", op({108, 4, 0, 0, 1, 0, 'X'}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rt_error_clear();
    const test::Outcome outcome = run_tape(cat({str("before"), op({4}), c.code, str("after"), op({4})}));
    EXPECT_EQ(outcome.error, "BYTECODE");
    EXPECT_EQ(outcome.written, "\"before\"");
    EXPECT_EQ(ecode(), ",ZBYTECODE,");
    EXPECT_EQ(zerror(), *c.shown == '\0' ? std::string("<BYTECODE>") : std::string("<BYTECODE> *") + c.shown);
    EXPECT_EQ(rt_error_state().place, "kvr_runtime*150");
  }
  expect_stacks_as_at_entry();
}

TEST_F(InterpRunTest, CommandsUnimplementedByDesignSayWhichCommand) {
  const struct {
    Bytes code;
    const char* shown;
  } cases[] = {
      {op({92}), "TSTART, TCOMMIT, TROLLBACK or TRESTART with arguments"},
      {cat({i32(1), i32(2), op({254, 98, 2})}), "VIEW"},  // with two arguments
      {cat({i32(1), op({254, 99, 1})}), "BREAK"},         // with an argument
      {op({254, 100}), "BREAK"},
      {op({254, 101}), "$TRESTART"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(run_tape(c.code).error, "UNIMPLEMENTED");
    EXPECT_EQ(zerror(), std::string("<UNIMPLEMENTED> *") + c.shown);
    EXPECT_EQ(rt_error_state().place, "kvr_runtime*170");
  }
  expect_stacks_as_at_entry();
}

// An unknown structured system variable compiles to the code that raises its own error
// at run time, its subscripts never evaluated.
TEST_F(InterpRunTest, UnknownStructuredVariableRaisesSsvnName) {
  for (const char* line : {"W ^$FOO(1)", "W $D(^$FOO($$X))", "K ^$zz(1)"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(run(line).error, "SSVN NAME");
    EXPECT_EQ(rt_error_state().ecode_item, ",M60,");
  }
  expect_stacks_as_at_entry();
}

TEST_F(InterpRunTest, EcodeCollectsTheErrorsOfSeparateRuns) {
  EXPECT_EQ(run("W 1/0").error, "DIVIDE");
  EXPECT_EQ(run("W 2").error, "") << "a run after an error runs";
  EXPECT_EQ(run("W $S(0:1)").error, "SELECT");
  EXPECT_EQ(written("W $EC"), "\",M9,M4,\"");
  EXPECT_EQ(written("W $ZE"), "\"<SELECT>\"") << "direct mode has no M place";
  const uint64_t count = rt_error_count_get();
  run("W 1/0");
  EXPECT_EQ(rt_error_count_get(), count + 2) << "recorded, then passed on";
}

TEST_F(InterpRunTest, HaltEndsTheRunAfterCuttingTheStacks) {
  const test::Outcome outcome = run("W 1 H  W 2");
  EXPECT_TRUE(outcome.halted);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.written, "\"1\"");
  expect_stacks_as_at_entry();
}

// Runs of modes 1 and 4 make the principal device current again when they end, also
// when an error leaves them; modes 2 and 3 leave the current device alone.
TEST_F(InterpRunTest, PrincipalDeviceIsCurrentAgainAfterModeOne) {
  test::RecordingDevice other("OTHER");
  const struct {
    const char* line;
    int mode;
    bool principal_after;
  } cases[] = {
      {"W 1", em_new_run, true},
      {"W 1/0", em_new_run, true},
      {"W 1", em_append, false},
      {"W 1", em_append_2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line << " in mode " << c.mode);
    rt_dev_set_current(&other.record);
    const int echoes = device.echo_on_calls;
    run(c.line, c.mode);
    EXPECT_EQ(rt_dev_current() == &device.record, c.principal_after);
    EXPECT_EQ(device.echo_on_calls, echoes + (c.principal_after ? 1 : 0));
  }
  rt_dev_set_current(nullptr);
}

TEST_F(InterpRunTest, ModeOneKeepsTheLineAsTheLevelsSource) {
  rt_func_stack_set_start_mode(sm_console);
  EXPECT_EQ(written("W $ST(0),\"|\",$ST(0,\"MCODE\"),\"|\",$ST,\"|\",$ST(-1)"),
            "\"XECUTE,CONSOLE\",\"|\",\"W $ST(0),\"\"|\"\",$ST(0,\"\"MCODE\"\"),\"\"|\"\",$ST,\"\"|\"\",$ST(-1)\","
            "\"|\",\"0\",\"|\",\"0\"");
  EXPECT_EQ(rt_frame_current()->kept_source, nullptr) << "freed when the run ended normally";
  EXPECT_EQ(rt_frame_current()->kind, fk_xecute);
  run("W 1/0");
  EXPECT_EQ(written("W $ST(0,\"MCODE\")"), "\"W 1/0\"") << "an error keeps it for $STACK";
}

// Ctrl-C pending when an error is caught is recorded too, but the error that leaves the
// run is the one being handled.
TEST_F(InterpRunTest, InterruptAtTheCatchDoesNotReplaceTheError) {
  interrupt_flag() = true;
  const test::Outcome outcome = run("W 1/0");
  EXPECT_EQ(outcome.error, "DIVIDE");
  EXPECT_FALSE(interrupt_flag());
  EXPECT_EQ(ecode(), ",M9,ZINTERRUPT,");
  expect_stacks_as_at_entry();
}

// An $ETRAP stored during the run takes an error at the run's own level and the run ends
// normally; one in effect from an earlier line does not: the error goes to the caller.
TEST_F(InterpRunTest, AnEtrapStoredInTheRunTakesItsErrors) {
  test::Outcome outcome = run("N $ET=\"W 99\" W 1/0");
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.written, "\"99\"");
  expect_stacks_as_at_entry();
  outcome = run("W 1/0");
  EXPECT_EQ(outcome.error, "DIVIDE");
  EXPECT_EQ(outcome.written, "") << "the trap of an earlier line does not run";
  EXPECT_FALSE(kvr_runtime_state().trap_stored) << "cleared when the error passed on";
  EXPECT_EQ(written("W $ET"), "\"W 99\"");
  expect_stacks_as_at_entry();
}

TEST_F(InterpRunTest, EvalStackOverflowIsAnErrorNotACrash) {
  // Nulls cost one byte of code each: one more than the stack holds.
  const Bytes pushes(kEvalStackEntries + 1, 107);
  const test::Outcome outcome = run_tape(cat({pushes, str("never"), op({4})}));
  EXPECT_EQ(outcome.error, "STACKLIMIT");
  EXPECT_EQ(rt_error_state().place, "rt_stack*52");
  expect_stacks_as_at_entry();
  EXPECT_EQ(run("W 1").written, "\"1\"") << "the interpreter goes on";

  // Exactly the capacity fits; so does a marker byte less.
  rt_stack_set_depth(0);
  for (std::size_t i = 0; i < kEvalStackEntries; ++i) rt_stack_push(nullptr);
  EXPECT_EQ(test::raised([] { rt_stack_push(nullptr); }), "STACKLIMIT ,ZSTACKLIMIT, rt_stack*52");
  EXPECT_EQ(test::raised([] { rt_stack_push_byte(1); }), "STACKLIMIT ,ZSTACKLIMIT, rt_stack*52");
  rt_stack_pop();
  rt_stack_push_byte(1);
  EXPECT_EQ(test::raised([] { rt_stack_push(nullptr); }), "STACKLIMIT ,ZSTACKLIMIT, rt_stack*52");
  EXPECT_EQ(rt_stack_depth(), kEvalStackSize - sizeof(const Value*) + 1);
  rt_stack_set_depth(entry.eval_depth);
}

// A line nests expressions as deep as the compiler allows; deeper, the compiler stops
// it with its own STACKLIMIT before anything runs.
TEST_F(InterpRunTest, DeepNestingRunsToTheCompilersLimit) {
  auto nested = [](int depth) {
    std::string line = "W ";
    for (int i = 0; i < depth; ++i) line += "1+(";
    line += "1";
    return line + std::string(std::size_t(depth), ')');
  };
  EXPECT_EQ(written(nested(990)), "\"991\"");
  EXPECT_EQ(test::raised([&] { run(nested(5000)); }).substr(0, 11), "STACKLIMIT ");
  expect_stacks_as_at_entry();
}

// Mode 4 runs an entry reference as a DO with the kept arguments, then QUIT; a text that
// is no entry reference raises JOB before anything runs.
TEST_F(InterpRunTest, ModeFourCallsTheEntryWithTheArguments) {
  dynmem_local_area_open();
  const ProcessContext& context = rt_name_utils_context();
  const std::string nspace(context.namespace_name, context.namespace_length);
  test::memory_routine_store().put(nspace, "ROU",
                                 test::build_routine_object({"ROU W \"top\" Q", "START(A,B) W A,$D(B),$ST Q",
                                                             " W \"one\" Q", " W \"two\" Q"},
                                                            "ROU"));
  JobArguments& arguments = kvr_runtime_job_arguments();
  const char no_body = 0;
  arguments.count = 2;
  arguments.values[0] = rt_var_push_int(5);
  arguments.values[1] = rt_var_push_typed(vk_none, &no_body, 0);
  const StackMarks before = {rt_var_stack_mark(), rt_stack_depth()};

  for (const char* text : {"1abc(", "", "A^B C", "^"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(execute(em_call, rt_var_push_cstr(text)).error, "JOB");
    rt_var_stack_restore(before.string_top);
  }

  const struct {
    const char* entry;
    int count;  // arguments passed
    const char* written;
  } cases[] = {
      {"START^ROU", 2, "\"5\",\"0\",\"1\""},  // B passed as absent: undefined
      {"START+2^ROU", -1, "\"two\""},        // the offset counts from the label
      {"^ROU", -1, "\"top\""},
      {"START+0^ROU", -1, ""},  // a formal list entered by an offset binds nothing: the level ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    arguments.count = c.count;
    const Value* entry_text = rt_var_push_cstr(c.entry);
    const StackMarks at_run = {rt_var_stack_mark(), rt_stack_depth()};
    const test::Outcome outcome = execute(em_call, entry_text);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.written, c.written);
    EXPECT_EQ(rt_var_stack_mark(), at_run.string_top) << "the call record is gone with the run";
    EXPECT_EQ(rt_stack_depth(), at_run.eval_depth);
    EXPECT_EQ(rt_frame_level(), 0);
  }
  arguments = JobArguments{};
  test::memory_routine_store().clear();
}

// Freeze, terminate and Ctrl-C are looked at once every 1024 ends of line or GOTOs.
TEST(InterpSafePoint, EveryThousandTwentyFourthLineLooksForRequests) {
  static int safe_points = 0;
  static int interrupt_checks = 0;
  const test::SwappedUpcall counting_safe_points(db_safe_point_upcall, [] { ++safe_points; });
  const test::SwappedUpcall counting_checks(db_check_interrupt_upcall, [] { ++interrupt_checks; });
  RunState r{};
  for (int i = 1; i < kSafePointLines; ++i) kvr_runtime_count_line(r);
  EXPECT_EQ(safe_points, 0);
  kvr_runtime_count_line(r);
  EXPECT_EQ(safe_points, 1);
  EXPECT_EQ(interrupt_checks, 1);
  for (int i = 0; i < 3 * kSafePointLines; ++i) kvr_runtime_count_line(r);
  EXPECT_EQ(safe_points, 4);
}

}  // namespace
}  // namespace kovra
