// Indirection compiled when it is reached: the "@" argument of every command, the "@"
// texts of local name lists (op 145) and of by-reference actuals (op 201), the return
// frame that puts the running tape back, and the limits of the tape.
#include <cstring>
#include <string>
#include <vector>

#include "engine/compiler/kvr_parser_line.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/runtime/interp/rt_error_frames.h"
#include "tests/runtime/control_fixture.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::Bytes;
using test::cat;
using test::op;

using X = OpcodeExt;

constexpr int kPrefix = 254;

// The return frame: op 109, the read position and the length to go back to.
Bytes frame(uint32_t position, uint32_t length) {
  Bytes b{109};
  for (const uint32_t x : {position, length})
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(x >> (8 * i)));
  return b;
}

// The code of a whole command line without its end of line, by the line compiler.
Bytes line_code(const std::string& line) {
  const StringStackMark mark;
  auto scratch = kvr_parser_new_context();
  kvr_parser_compile_line_text(rt_var_push_bytes(line.size(), line.data()), *scratch);
  const OpLenta& code = scratch->line;
  EXPECT_GT(code.length, 0) << line;
  EXPECT_EQ(code.data[code.length - 1], 205) << line;
  return Bytes(code.data, code.data + code.length - 1);
}

struct IndirectTest : test::VariablesTest {
  // What the handler of one extended code did with a text.
  struct Appended {
    std::string error;  // "KIND place" of the error raised, empty when none
    Bytes code;         // the bytes behind the tape's first length
    int32_t read_pos;
    int32_t length;
  };

  // The tape holds `lead` bytes, then the prefix and the code; the handler finds the
  // text on the EvalStack, as the atom before the prefix leaves it.
  Appended append(X code, const std::string& text, int lead = 1) {
    OpLenta& tape = exec->tape;
    rt_op_lenta_reset(tape);
    for (int i = 0; i < lead; ++i) rt_op_lenta_put_byte(tape, 0);
    rt_op_lenta_put_byte(tape, kPrefix);
    rt_op_lenta_put_byte(tape, uint8_t(code));
    rt_op_lenta_put_byte(tape, 205);
    tape.read_pos = lead + 2;
    before.assign(tape.data, tape.data + tape.length);
    rt_stack_push(rt_var_push_bytes(text.size(), text.data()));

    RunState r{};
    r.context = exec.get();
    r.tape = &tape;
    Appended out{};
    try {
      EXPECT_TRUE(kvr_runtime_ext_table[uint8_t(code)](r));
    } catch (const mexception& e) {
      out.error = std::string(rt_error_kind_name(e.kind)) + " " + rt_error_state().place;
    }
    EXPECT_EQ(Bytes(tape.data, tape.data + before.size()), before) << "the code before stays as it was";
    out.code.assign(tape.data + before.size(), tape.data + std::max<int32_t>(tape.length, int32_t(before.size())));
    out.read_pos = tape.read_pos;
    out.length = tape.length;
    return out;
  }

  Bytes before;
};

// Every command's handler compiles its text exactly as the same arguments written in a
// line compile, and puts the return frame behind: back to the byte after the prefix and
// code, with the tape's length of before.
TEST_F(IndirectTest, EachCommandAppendsItsArgumentCodeBehindAReturnFrame) {
  const struct {
    X code;
    const char* command;
    const char* text;
  } cases[] = {
      {X::op_break_indirect, "B", "1:2,3"},
      {X::op_view_indirect, "V", "1:2,3"},
      {X::op_new_indirect, "N", "A,(B,C),D=4,$ET=\"\""},
      {X::op_kill_indirect, "K", "A,(B,C),^G(1)"},
      {X::op_kvalue_indirect, "KV", "A,(B,C)"},
      {X::op_ksubscripts_indirect, "KS", "A(1),(B,C)"},
      {X::op_hang_indirect, "H", "1,2"},
      {X::op_job_indirect, "J", "L^R(1):(2:3):4,^Q"},
      {X::op_open_indirect, "O", "\"f\":(/new:/mode=1):5,\"g\""},
      {X::op_use_indirect, "U", "\"f\":(/x=1):\"M\",\"g\"::\"N\""},
      {X::op_close_indirect, "C", "\"f\":/delete,\"g\""},
      {X::op_lock_indirect, "L", "+(A,^B(1)):3,-C"},
      {X::op_merge_indirect, "M", "A=B(1),^C=A"},
      {X::op_do_indirect, "D", "L1,L2^R(1,.A):X>1,^R"},
      {X::op_goto_indirect, "G", "L1:A,L2+1^R"},
      {X::op_set_indirect, "S", "A=1,(B,$P(C,\",\",2))=\"x\",@D=2"},
      {X::op_quit_indirect, "Q", "A+1*2"},
      {X::op_read_indirect, "R", "!,\"?\",A#3:5,*B"},
      {X::op_write_indirect, "W", "!,1+2,?5,*65,#"},
      {X::op_if_indirect, "I", "A>1,B"},
      {X::op_zzdump_indirect, "ZZDUMP", "\"ab\",C"},
      {X::op_znspace_indirect, "ZN", "\"USER\""},
      {X::op_zprint_indirect, "ZP", "L1^R:L2+1,+3"},
      {X::op_znew_indirect, "ZNEW", "A,(B,C)"},
      {X::op_zwrite_indirect, "ZW", "A,^G(1)"},
      {X::op_ztrap_indirect, "ZT", "\"E1\",2"},
      {X::op_xecute_indirect, "X", "\"W 1\":A,B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.text);
    const Appended a = append(c.code, c.text);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.code, cat({line_code(c.command + std::string(" ") + c.text), frame(3, 4)}));
    EXPECT_EQ(a.read_pos, 4) << "the next fetch is the first new byte";
    EXPECT_EQ(a.length, int32_t(4 + a.code.size()));
  }
}

// The bytes themselves, for a SET and a QUIT: literals inline, as code compiled at run
// time carries them (a SET of one local reads its constant in place, op 165); QUIT's
// value op after the expression.
TEST_F(IndirectTest, RunTimeCodeCarriesItsLiteralsInline) {
  const Bytes one = test::i32(1);
  EXPECT_EQ(append(X::op_set_indirect, "A=1").code, cat({test::in_place(one), test::set_local("A"), frame(3, 4)}));
  EXPECT_EQ(append(X::op_quit_indirect, "1", 5).code, cat({one, op({225}), frame(7, 8)}));
}

// The list rules of the forms: DO and GOTO stop at the first byte that is no ","; XECUTE
// takes white space around its arguments and compiles nothing for a blank text.
TEST_F(IndirectTest, ListFormsEndWhereTheirCommandSays) {
  const struct {
    X code;
    const char* text;
    const char* same_as;  // the line whose code is appended, "" for none
  } cases[] = {
      {X::op_do_indirect, "L1 more text", "D L1"},
      {X::op_do_indirect, "L1,L2;x", "D L1,L2"},
      {X::op_goto_indirect, "L1)", "G L1"},
      {X::op_xecute_indirect, "   ", ""},
      {X::op_xecute_indirect, "", ""},
      {X::op_xecute_indirect, " \t\"W 1\" ,\v\xA0\"W 2\"\r\n", "X \"W 1\",\"W 2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Appended a = append(c.code, c.text);
    ASSERT_EQ(a.error, "");
    const Bytes expected = *c.same_as ? line_code(c.same_as) : Bytes{};
    EXPECT_EQ(a.code, cat({expected, frame(3, 4)}));
  }
}

// A text that does not compile, or leaves text over, raises SYNTAX with the command's
// word and the text, in the place of its row; the running tape is as it was.
TEST_F(IndirectTest, SyntaxErrorsNameTheCommandAndLeaveTheTapeAlone) {
  const struct {
    X code;
    const char* text;
    const char* word;
    int line;
  } cases[] = {
      {X::op_break_indirect, ")", "BREAK ARGUMENT", 1832},
      {X::op_break_indirect, "1 2", "BREAK ARGUMENT", 1826},
      {X::op_view_indirect, "", "VIEW ARGUMENT", 1904},
      {X::op_view_indirect, "1 2", "VIEW ARGUMENT", 1898},
      {X::op_new_indirect, "1", "NEW ARGUMENT", 1976},
      {X::op_new_indirect, "A B", "NEW ARGUMENT", 1970},
      {X::op_kill_indirect, "", "KILL ARGUMENT", 2048},
      {X::op_kill_indirect, "A,B C", "KILL ARGUMENT", 2042},
      {X::op_kvalue_indirect, "*", "KVALUE ARGUMENT", 2120},
      {X::op_kvalue_indirect, "A)", "KVALUE ARGUMENT", 2114},
      {X::op_ksubscripts_indirect, ",", "KSUBSCRIPTS ARGUMENT", 2192},
      {X::op_ksubscripts_indirect, "A:", "KSUBSCRIPTS ARGUMENT", 2186},
      {X::op_hang_indirect, "", "HANG ARGUMENT", 2264},
      {X::op_hang_indirect, "1 ", "HANG ARGUMENT", 2258},
      {X::op_job_indirect, ")", "JOB ARGUMENT", 2336},
      {X::op_job_indirect, "L^R x", "JOB ARGUMENT", 2330},
      {X::op_open_indirect, "", "OPEN ARGUMENT", 2408},
      {X::op_open_indirect, "\"f\" x", "OPEN ARGUMENT", 2402},
      {X::op_use_indirect, ")", "USE ARGUMENT", 2480},
      {X::op_use_indirect, "\"f\" x", "USE ARGUMENT", 2474},
      {X::op_close_indirect, "", "CLOSE ARGUMENT", 2552},
      {X::op_close_indirect, "\"f\" ", "CLOSE ARGUMENT", 2546},
      {X::op_lock_indirect, ")", "LOCK ARGUMENT", 2599},
      {X::op_lock_indirect, "A B", "LOCK ARGUMENT", 2594},
      {X::op_merge_indirect, "A", "MERGE ARGUMENT", 2666},
      {X::op_merge_indirect, "A=B C", "MERGE ARGUMENT", 2660},
      {X::op_do_indirect, "", "DO ARGUMENT", 2742},
      {X::op_do_indirect, "L1,", "DO ARGUMENT", 2742},
      {X::op_goto_indirect, ")", "GOTO ARGUMENT", 2818},
      {X::op_set_indirect, "A", "SET ARGUMENT", 2894},
      {X::op_set_indirect, "A=1 B=2", "SET ARGUMENT", 2888},
      {X::op_quit_indirect, "", "QUIT ARGUMENT", 2951},
      {X::op_quit_indirect, "1 2", "QUIT ARGUMENT", 2945},
      {X::op_read_indirect, ")", "READ ARGUMENT", 3068},
      {X::op_read_indirect, "A B", "READ ARGUMENT", 3062},
      {X::op_write_indirect, "", "WRITE ARGUMENT", 3140},
      {X::op_write_indirect, "1 2", "WRITE ARGUMENT", 3134},
      {X::op_if_indirect, ")", "IF ARGUMENT", 3213},
      {X::op_if_indirect, "1 ", "IF ARGUMENT", 3207},
      {X::op_zzdump_indirect, "", "ZZDUMP", 3268},
      {X::op_zzdump_indirect, "1 2", "ZZDUMP", 3262},
      {X::op_znspace_indirect, ")", "ZNSPACE", 3321},
      {X::op_znspace_indirect, "1 2", "ZNSPACE", 3315},
      {X::op_zprint_indirect, ")", "ZPRINT", 3374},
      {X::op_zprint_indirect, "L1^R L2", "ZPRINT", 3368},
      {X::op_znew_indirect, "1", "ZNEW", 3427},
      {X::op_znew_indirect, "A B", "ZNEW", 3421},
      {X::op_zwrite_indirect, ")", "ZWRITE", 3480},
      {X::op_zwrite_indirect, "A B", "ZWRITE", 3474},
      {X::op_ztrap_indirect, "", "ZTRAP", 3533},
      {X::op_ztrap_indirect, "1 2", "ZTRAP", 3527},
      {X::op_xecute_indirect, ")", "XECUTE ARGUMENT", 3617},
      {X::op_xecute_indirect, "\"W 1\",  ", "XECUTE ARGUMENT", 3617},
      {X::op_xecute_indirect, "\"W 1\" \"W 2\"", "XECUTE ARGUMENT", 3611},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + ": " + c.text);
    rt_error_clear();
    const Appended a = append(c.code, c.text);
    EXPECT_EQ(a.error, "SYNTAX kvr_runtime_util*" + std::to_string(c.line));
    EXPECT_EQ(rt_error_state().text, c.word);
    EXPECT_EQ(rt_error_state().value, c.text);
    EXPECT_EQ(a.code, Bytes{}) << "nothing appended";
    EXPECT_EQ(a.read_pos, 3);
    EXPECT_EQ(a.length, 4);
  }
}

// The running tape holds at most 32,767 bytes: new code that would pass that raises
// MAXOBJCODE and leaves the tape as it was; code that just fits runs.
TEST_F(IndirectTest, NewCodeThatWouldOverfillTheTapeRaisesMaxobjcode) {
  const int size = int(append(X::op_write_indirect, "1").code.size());
  const int fits = 32767 - size - 3;  // the lead bytes that leave room for exactly the new code
  const Appended full = append(X::op_write_indirect, "1", fits);
  EXPECT_EQ(full.error, "");
  EXPECT_EQ(full.length, 32767);
  EXPECT_EQ(full.read_pos, fits + 3);

  const Appended over = append(X::op_write_indirect, "1", fits + 1);
  EXPECT_EQ(over.error.substr(0, 11), "MAXOBJCODE ");
  EXPECT_EQ(over.code, Bytes{});
  EXPECT_EQ(over.length, fits + 4);
  EXPECT_EQ(over.read_pos, fits + 3);
}

// Whole lines: the argument's code runs where the "@" stood and the line goes on after it.
TEST_F(IndirectTest, ArgumentsRunWhereTheirIndirectionStood) {
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"S X=\"A=1,B=2\" S @X W A,B", "12"},
      {"S X=\"(A,B)=3\",Y=\"@X\" S @Y W A,B", "33"},
      {"S X=\"!,1+2,?4,\"\"a\"\"\" W @X,\"b\"", "\n3   ab"},
      {"S X=1+2 W @X", "3"},
      {"S X=\"A,B\",A=1,B=2,C=3 K @X W $D(A),$D(B),C", "003"},
      {"S X=\"A,(B)\",A=1,B=2,C=3 K @X W $D(A),$D(B),$D(C)", "010"},
      {"S A=1,A(1)=2,X=\"A\" KV @X W $D(A)", "10"},
      {"S A=1,A(1)=2,X=\"A\" KS @X W $D(A)", "1"},
      {"S X=\"B=A\",A=1,A(2)=5 M @X W B,B(2)", "15"},
      {"S A=1,X=\"A\" N @X W $D(A)", "0"},
      {"S X=\"1,0\" I @X W \"no\"", ""},
      {"W $T", "0"},
      {"S X=\"1,2>1\" I @X W \"yes\"", "yes"},
      {"S X=\"A>1\",A=2 I @X W \"yes\"", "yes"},
      {"S X=\"W 1\",Y=\"X\" W @Y", "W 1"},
      {"S Y=\"A\",X=\"@Y\",A=7 W @X", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(screen(c.line), c.shown);
  }
}

// Errors inside the compiled text: SYNTAX with the command's word, shown in $ZERROR with
// the text; errors of running it are its own.
TEST_F(IndirectTest, ErrorsOfTheTextReachTheLine) {
  const struct {
    const char* line;
    const char* failure;
    const char* zerror;
  } cases[] = {
      {"S X=\"A=1 B=2\" S @X", "SYNTAX ,ZSYNTAX, kvr_runtime_util*2888", "<SYNTAX> :SET ARGUMENT: *A=1 B=2"},
      {"S X=\"\" K @X", "SYNTAX ,ZSYNTAX, kvr_runtime_util*2048", "<SYNTAX> :: KILL ARGUMENT"},
      {"S X=\"1/0\" W @X", "DIVIDE ,M9, rt_math", nullptr},
      {"S X=\"\"\"E1\"\"\" ZT @X", "ZTRAP ,ZZTRAP, ", "<ZE1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string raised = failure(c.line);
    EXPECT_EQ(raised.substr(0, std::strlen(c.failure)), c.failure);
    if (c.zerror != nullptr) {
      EXPECT_EQ(zerror(), c.zerror);
    }
  }
}

// Indirection inside indirect code appends behind the code before it, and each return
// frame cuts the tape back: after fifty levels the tape is the line's own again. Without
// an end it fills the tape and stops with MAXOBJCODE.
TEST_F(IndirectTest, NestedIndirectionUnwindsAndEndlessNestingStops) {
  const std::string line = "S N=0,Y=\"Z=1\",X=\"N=N+1,@$S(N<50:X,1:Y)\" S @X W N,\" \",Z";
  EXPECT_EQ(screen(line), "50 1");
  EXPECT_EQ(exec->tape.length, int32_t(line_code(line).size() + 1)) << "the tape is the line's again";

  for (const char* endless : {"S N=0,X=\"N=N+1,@X\" S @X", "S X=\"@X\" S @X", "S X=\"@X\" K (@X)"}) {
    SCOPED_TRACE(endless);
    EXPECT_EQ(failure_in(endless), "MAXOBJCODE ,ZMAXOBJCODE, rt_op_lenta");
  }
  EXPECT_EQ(screen("W N>500"), "1") << "hundreds of levels ran before the tape was full";
}

// Op 145: a name list item given by a text; "@" texts are compiled once more, to any depth.
TEST_F(IndirectTest, LocalNameListItemsResolveThroughEveryLevel) {
  const struct {
    const char* setup;
    const char* shown;
  } cases[] = {
      {"S X=\"A\"", "100"},
      {"S X=\"@Y\",Y=\"A\"", "100"},
      {"S X=\"@Y(2)\",Y(2)=\"A\"", "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    screen("K  S A=1,B=2");
    screen(c.setup);
    EXPECT_EQ(screen("K (@X) W $D(A),$D(B),$D(X)"), c.shown);
  }
  screen("K  S A=1,B=2,C=3,X=\"@Y\",Y=\"B\"");
  EXPECT_EQ(screen("K (A,@X,C) W $D(A),$D(B),$D(C),$D(X)"), "1110") << "names before and after stay listed";
}

// Op 145's errors: a plain text must be a name (the interpreter's own SYNTAX), an "@"
// text one local name to its end (shown without the "@").
TEST_F(IndirectTest, LocalNameListItemsMustBeNames) {
  const struct {
    const char* x;
    const char* failure;
    const char* shown;
  } cases[] = {
      {"1A", "kvr_runtime*5145", "1A"},
      {"", "kvr_runtime*5145", ""},
      {"A(1)", "kvr_runtime*5145", "A(1)"},
      {"@1", "kvr_runtime*5145", "1"},
      {"@Y Z", "kvr_runtime_util*1761", "Y Z"},
      {"@", "kvr_runtime_util*1761", ""},
      {"@)", "kvr_runtime_util*1761", ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    screen("S Y=\"B\",X=\"" + std::string(c.x) + "\"");
    EXPECT_EQ(failure("K (@X)"), std::string("SYNTAX ,ZSYNTAX, ") + c.failure);
    EXPECT_EQ(rt_error_state().text, "NAME REQUIRED");
    EXPECT_EQ(rt_error_state().value, c.shown);
  }
}

// Op 201 behind the value of X, as a by-reference actual .@X compiles: the name is pushed;
// an "@" text is the atom after it, whose value is judged again.
TEST_F(IndirectTest, ByReferenceNamesResolveThroughEveryLevel) {
  const Bytes name_of_x = cat({test::local("X"), op({201, 4})});
  const struct {
    const char* setup;
    const char* written;
    const char* failure;  // "" when it runs
  } cases[] = {
      {"S X=\"A\"", "A", ""},
      {"S X=\"@Y\",Y=\"B\"", "B", ""},
      {"S X=\"@Y(1)\",Y(1)=\"D\"", "D", ""},
      {"S X=\"@(\"\"E\"\")\"", "E", ""},
      {"S X=\"1\"", "", "SYNTAX kvr_runtime*5201 NAME REQUIRED"},
      {"S X=\"@Y\",Y=\"A B\"", "", "SYNTAX kvr_runtime*5201 NAME REQUIRED"},
      {"S X=\"@Y+1\"", "", "SYNTAX kvr_runtime_util*2986 NAME INDIRECTION REQUIRED"},
      {"S X=\"@\"", "", "SYNTAX kvr_runtime_util*2993 NAME INDIRECTION REQUIRED"},
      {"S X=\"@)\"", "", "SYNTAX kvr_runtime_util*2993 NAME INDIRECTION REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    screen(c.setup);
    device.output.clear();
    const test::Outcome outcome = run_tape(name_of_x);
    const std::string failure =
        outcome.error.empty() ? "" : outcome.error + " " + place() + " " + rt_error_state().text;
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(device.output, c.written);
  }
  screen("S X=\"@X\"");
  EXPECT_EQ(run_tape(name_of_x).error, "MAXOBJCODE") << "a text naming itself fills the tape and stops";
}

// ---- with control flow: DO, GOTO, XECUTE, QUIT, FOR and name indirection (op 32) -----

// A routine R in the memory store for the calls below.
struct IndirectFlowTest : test::ControlTest {
  void SetUp() override {
    ControlTest::SetUp();
    routine("R", {"R ;", "L1 W 1 Q", "L2 W 2 Q", "Q1() S X=\"2+3\" Q @X", "Q2 S X=1 Q @X", "T S X=\"L2\" G @X",
                  "F(P) S P=P+1 Q"});
  }
};

TEST_F(IndirectFlowTest, CallsAndXecuteRunTheirIndirectArguments) {
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"S X=\"L1^R,L2^R\" D @X W 3", "123"},
      {"S X=\"L1^R W 9\" D @X", "1"},
      {"D T^R W 3", "23"},
      {"W $$Q1^R", "5"},
      {"S X=\"\"\"W 1\"\",\"\"W 2\"\"\" X @X W 3", "123"},
      {"S X=\"  \" X @X W 3", "3"},
      {"S Y=\"A\",X=\"@Y\",A=7 S B=@X W B", "7"},
      {"S A=1,B=2,X=\"@@Z\",Z=\"Y\",Y=\"A\" K (@X) W $D(A),$D(B)", "10"},
      {"S A=1,Y=\"A\",X=\"@Y\" D F^R(.@X) W A", "2"},
      {"S A=5,X=\"@@Z\",Z=\"Y\",Y=\"A\" D F^R(.@X) W A", "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(screen(c.line), c.shown);
  }
}

TEST_F(IndirectFlowTest, ControlFlowErrorsOfIndirectArguments) {
  const struct {
    const char* line;
    const char* failure;
  } cases[] = {
      {"S X=\"\"\"W 1\"\" \"\"W 2\"\"\" X @X", "SYNTAX ,ZSYNTAX, kvr_runtime_util*3611"},
      {"S X=\"L1^R\" G @X", "COMMAND"},
      {"D Q2^R", "COMMAND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(failure(c.line).substr(0, std::strlen(c.failure)), c.failure);
  }
}

// Indirection nested in its forms reaches the reference at the end of the chain, for
// reading, SET, KILL, DO and $DATA; two hundred levels deep as well.
TEST_F(IndirectFlowTest, NestedIndirectionReachesTheEndOfItsChain) {
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"S X=\"Y\",Y=\"Z\",Z=5 W @@X", "5"},
      {"S A=\"B\",B(1)=7 W @A@(1)", "7"},
      {"S A=\"B\",B(1,2)=\"C\",C=9 W @@A@(1,2)", "9"},
      {"S X=\"P\",P=\"Q\",Y=3,Q(3)=11 W @(@X)@(Y)", "11"},
      {"S X=\"X\" W @(@(@(@X)))", "X"},
      {"S A=\"B\",B=\"C\" S @@A=1 W C", "1"},
      {"S A=\"B\",B(1)=\"C\" S @@A@(1)=5 W C", "5"},
      {"S A=\"B\",B=\"C\",C=1 K @@A W $D(C)", "0"},
      {"S A=\"B\",B=\"L2^R\" D @@A", "2"},
      {"S X=\"Y\",Y=\"Z\",Y(2)=\"W\",Z=1,Z(2)=3 W $D(@@X),$D(@@X@(2))", "110"},
      {"S X=\"X\",L=\"X\" X \"F I=1:1:200 S L=\"\"@(\"\"_L_\"\")\"\"\" X \"W \"_L", "X"},
      {"S X=\"X\",X(1)=\"X\",L=\"X\" X \"F I=1:1:200 S L=\"\"@\"\"_L\" X \"W \"_L_\"@(1)\"", "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(screen(c.line), c.shown);
  }
}

// Ten thousand indirect SETs in a loop leave the tape as long as the line. An IF whose
// indirect argument ends the line early leaves its code behind until the loop goes round:
// were it kept, the tape would be full within a few thousand passes.
TEST_F(IndirectFlowTest, LoopsOfIndirectionKeepTheTapeShort) {
  const std::string sets = "S N=0,X=\"N=N+1\" F I=1:1:10000 S @X";
  EXPECT_EQ(screen(sets), "");
  EXPECT_EQ(exec->tape.length, int32_t(line_code(sets).size() + 1));
  EXPECT_EQ(screen("W N"), "10000");

  EXPECT_EQ(screen("S N=0,X=\"0\" F I=1:1:10000 S N=N+1 I @X"), "");
  EXPECT_EQ(screen("W N"), "10000");
}

}  // namespace
}  // namespace kovra
