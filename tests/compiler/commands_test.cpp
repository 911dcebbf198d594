/*
 * Checks the bytes emitted for the commands of the language, and the error text for lines that
 * must be refused. Tables pair a source line with its expected tape, put together from pieces such
 * as i32, str and local, or with its expected error. The fixture resets the shared context,
 * compiles the line in direct mode or as a stored routine line, and turns a thrown mexception into
 * text. Postconditional jumps are checked in two ways: by exact distance in the tables, and by
 * walking the tape opcode by opcode to see that they land on an opcode.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/compiler/kvr_parser_line.h"
#include "tests/support/value_helpers.h"
#include "tests/compiler/compile_fixture.h"

namespace kovra {
namespace {

using namespace test;  // the tape pieces

// A postconditional's op and its distance.
Bytes postcond(int distance) { return op({66, distance & 0xFF, distance >> 8}); }

// Operand bytes after the opcode at code[i] of a run-time-mode line.
std::size_t command_operand_size(const Bytes& code, std::size_t i) {
  // Words on the tape are stored low byte first, so the bytes 22, 0 read as 22.
  auto u16 = [&](std::size_t at) { return std::size_t(code[at] | code[at + 1] << 8); };
  switch (code[i]) {
    case 218: {
      // The word after opcode 218 is either a length or a marker. Below 0x8000 it is the number of
      // bytes that follow, so 4 gives 6 operand bytes. 0xFFFF announces 4 more bytes, and other
      // values from 0x8000 up announce 8.
      const std::size_t h = u16(i + 1);
      if (h < 0x8000) return 2 + h;
      return h == 0xFFFF ? 6 : 10;
    }
    // A length word and that many bytes: a length of 1 gives 3 operand bytes.
    case 226: case 227: case 228: case 229: return 2 + u16(i + 1);
    // Two other bytes come before the length word, so it is read at i + 3 and the fixed part is 4
    // bytes.
    case 188: case 239: return 4 + u16(i + 3);
    case 12: case 13: case 33: case 35: case 36: case 62: case 67: case 144: case 148: case 152: case 178: case 198:
    case 217: return 1;
    // 254 is a prefix whose next byte selects the operation. The five listed here carry a count
    // byte as well, as in 254, 107, 2 for two names; the others end after the selecting byte.
    case 254: return code[i + 1] == 99 || code[i + 1] == 98 || code[i + 1] == 107 || code[i + 1] == 111 ||
                             code[i + 1] == 137
                         ? 2
                         : 1;
    // The parameter count of a FOR and its distance word, as in 223, 1, 22, 0.
    case 223: return 3;
    case 66: return 2;
    // An opcode that has operands needs a case above before a source using it is walked. Taken for
    // a bare opcode, it would make the walk read its operands as opcodes from there on.
    default: return 0;
  }
}

// Every postconditional lands on an opcode of its line.
::testing::AssertionResult postconds_land(const Bytes& code) {
  // Holds the offsets where an opcode begins. The end of the tape is not among them, so a jump
  // past the closing 205 is refused.
  std::set<std::size_t> starts;
  std::vector<std::pair<std::size_t, std::size_t>> jumps;  // placeholder, target
  for (std::size_t i = 0; i < code.size(); i += 1 + command_operand_size(code, i)) {
    starts.insert(i);
    // The distance counts from the first byte of the placeholder, not from the opcode or from the
    // byte after the placeholder. With the 66 at offset 7 and a distance of 3, the target is 7 + 1
    // + 3 = 11.
    if (code[i] == 66) jumps.push_back({i + 1, i + 1 + std::size_t(code[i + 1] | code[i + 2] << 8)});
  }
  // A source without a jump would pass without testing anything, so it counts as a failure.
  if (jumps.empty()) return ::testing::AssertionFailure() << "no postconditional";
  // The targets are checked after the walk because they lie ahead of their jumps and are not yet
  // recorded when the jump is met. A target at or before where + 2 would skip no code at all.
  for (auto [where, target] : jumps)
    if (target <= where + 2 || !starts.count(target))
      return ::testing::AssertionFailure() << "jump at " << where << " lands at " << target;
  return ::testing::AssertionSuccess();
}

// Both compile helpers return an empty string on success, and on failure the error text, with the
// caller's code left untouched. They use the one context of the base fixture and reset it first,
// so the rows of a table do not affect one another.
class CommandTest : public LineCompileTest {
 protected:
  // A direct-mode line: its code, or the error as "KIND WORD [shown] place".
  std::string run_time(const std::string& source, Bytes* code) {
    // Empties the line buffer. The result is copied out of it afterwards because the next compile
    // uses the same buffer.
    kvr_parser_init(*context);
    try {
      kvr_parser_compile_line_text(text(source), *context);
    } catch (const mexception&) {
      return last_error();
    }
    *code = Bytes(context->line.data, context->line.data + context->line.length);
    return "";
  }

  // The expected tapes leave out the closing opcode 205, which is added here. A row that fails to
  // compile shows its error text in the first check.
  void expect_tapes(std::initializer_list<std::pair<std::string, Bytes>> cases) {
    for (const auto& [source, expected] : cases) {
      SCOPED_TRACE(source);
      Bytes code;
      EXPECT_EQ(run_time(source, &code), "");
      EXPECT_EQ(code, cat({expected, op({205})}));
    }
  }

  // A stored routine line: its code without the line header, or the error.
  std::string routine(const std::string& source, Bytes* code) {
    // Starts a new routine, so the tape holds just this one line. The copy takes in everything the
    // routine buffer holds, which is why callers check the end of the tape and not a fixed offset.
    kvr_parser_init_routine(*context);
    try {
      kvr_parser_compile_routine_line(*context, text(source));
    } catch (const mexception&) {
      return last_error();
    }
    *code = Bytes(context->routine.data, context->routine.data + context->routine.length);
    return "";
  }

  // Compares the whole text, place included, so a row also pins down which function raised the
  // error.
  void expect_errors(std::initializer_list<std::pair<std::string, std::string>> cases) {
    for (const auto& [source, error] : cases) {
      SCOPED_TRACE(source);
      Bytes code;
      EXPECT_EQ(run_time(source, &code), error);
    }
  }
};

TEST_F(CommandTest, WriteArgumentsByteTable) {
  // The format controls ! # ? need no commas between them, so !#!?5 gives 8, 7, 8 and then the tab
  // with its column. Two spaces or a comment mean no argument and give the bare 9. An argument
  // that is only @X is left to run time as 254, 54, whereas in @X_1 the indirection yields a value
  // that goes on into the concatenation.
  expect_tapes({
      {"W", op({9})},
      {"W  Q", op({9, 224})},
      {"W ;c", op({9})},
      {"W 1", cat({i32(1), op({4})})},
      {"W 1 ;c", cat({i32(1), op({4})})},
      {"w !!,\"A\"", cat({op({8, 8}), str("A"), op({4})})},
      {"WRITE #", op({7})},
      {"W !#!?5,X", cat({op({8, 7, 8}), i32(5), op({6}), local("X"), op({4})})},
      {"W ?10", cat({i32(10), op({6})})},
      {"W *65", cat({i32(65), op({5})})},
      {"W @X", cat({local("X"), op({254, 54})})},
      {"W @X,1", cat({local("X"), op({254, 54}), i32(1), op({4})})},
      {"W @X_1", cat({local("X"), op({32, 241}), i32(1), op({14, 4})})},
  });
}

TEST_F(CommandTest, WriteErrorsCarryTheirWords) {
  // The second word narrows the error to the part being read: CHAR after *, TAB after ?. A comment
  // needs a space before it, so W 1;c fails, and a comma or colon must be followed by something.
  expect_errors({
      {"W 1;c", "SYNTAX WRITE [W 1;c] kvr_parser*0"},
      {"W *", "SYNTAX WRITE CHAR [W *] kvr_parser*0"},
      {"W ?", "SYNTAX WRITE TAB [W ?] kvr_parser*0"},
      {"W !?,1", "SYNTAX WRITE TAB [W !?,1] kvr_parser*0"},
      {"W ,", "SYNTAX WRITE [W ,] kvr_parser*0"},
      {"W 1,", "SYNTAX WRITE [W 1,] kvr_parser*0"},
      {"W:", "SYNTAX WRITE [W:] kvr_parser*0"},
      {"W:1+ 2", "SYNTAX WRITE [W:1+ 2] kvr_parser*0"},
  });
}

TEST_F(CommandTest, SetArgumentsByteTable) {
  // A single local target compiles its value first and then one set. Several targets push their
  // references, then the value, then 67 with the number of targets, so (A,B) ends in 67, 2; one
  // name in parentheses counts as single. What follows @X decides its form: with = it is a target,
  // without it the whole argument is read at run time.
  expect_tapes({
      {"S X=1", cat({in_place(i32(1)), set_local("X")})},
      {"S (A,B)=1", cat({ref("A"), ref("B"), i32(1), op({67, 2})})},
      {"s (A)=\"v\"", cat({in_place(str("v")), set_local("A")})},
      // A global's subscripts and value read in place (kvr_parser_fuse_global_set).
      {"SET X=1,^G(2)=X", cat({in_place(i32(1)), set_local("X"), counted(226, "G"), in_place(i32(2)), op({35, 1}),
                               site(191, "X"), op({67, 1})})},
      {"S @X=1", cat({local("X"), op({32}), i32(1), op({67, 1})})},
      {"S @X", cat({local("X"), op({254, 56})})},
      {"S @X,Y=2", cat({local("X"), op({254, 56}), in_place(i32(2)), set_local("Y")})},
      {"S X=1  W X", cat({in_place(i32(1)), set_local("X"), local("X"), op({4})})},
  });
}

TEST_F(CommandTest, SetErrorsCarryTheirWords) {
  // SET has no form without an argument, so two spaces after S are an error and not the start of
  // the next command.
  expect_errors({
      {"S", "SYNTAX SET [S] kvr_parser*0"},
      {"S  W 1", "SYNTAX SET [S  W 1] kvr_parser*0"},
      {"S X", "SYNTAX SET [S X] kvr_parser*0"},
      {"S X=", "SYNTAX SET [S X=] kvr_parser*0"},
      {"S ()=1", "SYNTAX SET [S ()=1] kvr_parser*0"},
      {"S (A,)=1", "SYNTAX SET [S (A,)=1] kvr_parser*0"},
      {"S (A=1", "SYNTAX SET [S (A=1] kvr_parser*0"},
      // The value expression does not end at a letter.
      {"S X=1W X", "SYNTAX SET [S X=1W X] kvr_parser*0"},
  });
  Bytes code;
  // The fault lies inside the indirection, so only the kind of the error and the function that
  // raised it are pinned down, not the rest of its text.
  EXPECT_EQ(run_time("S @(1+)", &code).substr(0, 7), "SYNTAX ");
  EXPECT_EQ(rt_error_state().place, std::string("kvr_parser_set*0"));
}

TEST_F(CommandTest, SetDollarTargetsByteTable) {
  // A function target pushes its variable's reference and arguments, then an opcode chosen by the
  // number of arguments: $P gives 72 with a delimiter only, 136 with one position and 137 with
  // two. Special variables have just an opcode, and short and long names share it. Function and
  // variable targets count like plain ones, so (A,$P(X,",",2),$X) ends in 67, 3.
  expect_tapes({
      {"S $P(X,\",\",2)=5", cat({ref("X"), str(","), i32(2), op({136}), i32(5), op({67, 1})})},
      {"S $P(X,\",\",2)=\"a\"", cat({ref("X"), str(","), i32(2), op({136}), str("a"), op({67, 1})})},
      {"S $PIECE(X,\"^\")=1", cat({ref("X"), str("^"), op({72}), i32(1), op({67, 1})})},
      {"s $p(x,\"^\",1,2)=1", cat({ref("x"), str("^"), i32(1), i32(2), op({137}), i32(1), op({67, 1})})},
      {"S $E(X,1,2)=\"ab\"", cat({ref("X"), i32(1), i32(2), op({127}), str("ab"), op({67, 1})})},
      {"S $E(X)=1", cat({ref("X"), op({73}), i32(1), op({67, 1})})},
      {"S $EXTRACT(X,2)=1", cat({ref("X"), i32(2), op({126}), i32(1), op({67, 1})})},
      {"S $LI(L)=1", cat({ref("L"), op({179}), i32(1), op({67, 1})})},
      {"S $LIST(L,2)=1", cat({ref("L"), i32(2), op({180}), i32(1), op({67, 1})})},
      {"S $LI(L,2,3)=1", cat({ref("L"), i32(2), i32(3), op({172}), i32(1), op({67, 1})})},
      {"S $QS(N,2)=\"x\"", cat({ref("N"), i32(2), op({166}), str("x"), op({67, 1})})},
      {"S $QSUBSCRIPT(N,1)=1", cat({ref("N"), i32(1), op({166}), i32(1), op({67, 1})})},
      {"S $BIT(B,3)=1", cat({ref("B"), i32(3), op({234}), i32(1), op({67, 1})})},
      {"S $P(^G(1),\",\",2)=1",
       cat({counted(226, "G"), i32(1), op({35, 1}), str(","), i32(2), op({136}), in_place(i32(1)), op({67, 1})})},
      {"S $X=5", cat({op({70}), i32(5), op({67, 1})})},
      {"S $Y=1", cat({op({71}), i32(1), op({67, 1})})},
      {"S $ET=\"Q\"", cat({op({75}), str("Q"), op({67, 1})})},
      {"S $ETRAP=\"\"", cat({op({75}), str(""), op({67, 1})})},
      {"S $ZT=\"E\"", cat({op({235}), str("E"), op({67, 1})})},
      {"S $ZTRAP=1", cat({op({235}), i32(1), op({67, 1})})},
      {"S $EC=\"\"", cat({op({74}), str(""), op({67, 1})})},
      {"S $ECODE=1", cat({op({74}), i32(1), op({67, 1})})},
      {"S $ZE=1", cat({op({76}), i32(1), op({67, 1})})},
      {"S $ZERROR=1", cat({op({76}), i32(1), op({67, 1})})},
      {"S $K=1", cat({op({69}), i32(1), op({67, 1})})},
      {"S $KEY=1", cat({op({69}), i32(1), op({67, 1})})},
      {"S $D=1", cat({op({65}), i32(1), op({67, 1})})},
      {"s $device=1", cat({op({65}), i32(1), op({67, 1})})},
      {"S $R=1", cat({op({175}), i32(1), op({67, 1})})},
      {"S $REFERENCE=1", cat({op({175}), i32(1), op({67, 1})})},
      {"S $ZR=1", cat({op({175}), i32(1), op({67, 1})})},
      {"S $ZREFERENCE=1", cat({op({175}), i32(1), op({67, 1})})},
      {"S (A,$P(X,\",\",2),$X)=1",
       cat({ref("A"), ref("X"), str(","), i32(2), op({136}), op({70}), i32(1), op({67, 3})})},
      {"S $X=1,$E(Y)=2", cat({op({70}), i32(1), op({67, 1}), ref("Y"), op({73}), i32(2), op({67, 1})})},
  });
}

TEST_F(CommandTest, SetUnknownDollarTargetsFailTheSet) {
  // The causes are unknown names, argument counts out of range, a first argument that is not a
  // variable, and functions that can be read but not set, such as $L. $P takes two to four
  // arguments, so $P(X) and $P(X,1,2,3,4) fail on either side. All of them report plain SET with
  // the whole line.
  expect_errors({
      {"S $Q=1", "SYNTAX SET [S $Q=1] kvr_parser*0"},
      {"S $XY=1", "SYNTAX SET [S $XY=1] kvr_parser*0"},
      {"S $ZFOO=1", "SYNTAX SET [S $ZFOO=1] kvr_parser*0"},
      {"S $=1", "SYNTAX SET [S $=1] kvr_parser*0"},
      {"S $P=1", "SYNTAX SET [S $P=1] kvr_parser*0"},
      {"S $P(X)=1", "SYNTAX SET [S $P(X)=1] kvr_parser*0"},
      {"S $P(X,1,2,3,4)=1", "SYNTAX SET [S $P(X,1,2,3,4)=1] kvr_parser*0"},
      {"S $E(X,1,2,3)=1", "SYNTAX SET [S $E(X,1,2,3)=1] kvr_parser*0"},
      {"S $E(1)=1", "SYNTAX SET [S $E(1)=1] kvr_parser*0"},
      {"S $BIT(B)=1", "SYNTAX SET [S $BIT(B)=1] kvr_parser*0"},
      {"S $QS(N,1,2)=1", "SYNTAX SET [S $QS(N,1,2)=1] kvr_parser*0"},
      {"S $LI(L=1", "SYNTAX SET [S $LI(L=1] kvr_parser*0"},
      {"S $D(X)=1", "SYNTAX SET [S $D(X)=1] kvr_parser*0"},
      {"S $L(X)=1", "SYNTAX SET [S $L(X)=1] kvr_parser*0"},
      {"S (A,$H)=1", "SYNTAX SET [S (A,$H)=1] kvr_parser*0"},
      {"S $X", "SYNTAX SET [S $X] kvr_parser*0"},
  });
}

TEST_F(CommandTest, QuitAndHangTakeTheirArgument) {
  // HANG gives one 139 for each item of its list, while QUIT takes a single value and 225. A tab
  // separates as well as a space. Q @X is left to run time as a whole argument, but @X@(1) is an
  // expression and so ends in the ordinary 225.
  expect_tapes({
      {"Q 1", cat({i32(1), op({225})})},
      {"Q X+1 ;c", cat({local("X"), int_op(242, 1), op({225})})},
      {"Q\tH", cat({local("H"), op({225})})},
      {"Q @X", cat({local("X"), op({254, 104})})},
      {"Q @X@(1)", cat({local("X"), op({32}), i32(1), op({33, 1, 241, 225})})},
      {"HANG 1", cat({i32(1), op({139})})},
      {"H 5", cat({i32(5), op({139})})},
      {"h 1,2  Q", cat({i32(1), op({139}), i32(2), op({139, 224})})},
      {"H @X", cat({local("X"), op({254, 102})})},
      {"HANG @X,1", cat({local("X"), op({254, 102}), i32(1), op({139})})},
  });
  // QUIT accepts nothing after a plain indirection, so @X+1 is refused. The error word for HANG
  // follows the spelling used: H or HANG.
  expect_errors({
      {"Q 1,2", "SYNTAX QUIT [Q 1,2] kvr_parser*0"},
      {"Q 1)", "SYNTAX QUIT [Q 1)] kvr_parser*0"},
      {"Q @X+1", "SYNTAX QUIT [Q @X+1] kvr_parser*0"},
      {"Q @", "SYNTAX QUIT ARGUMENT [Q @] kvr_parser*0"},
      {"H 1)", "SYNTAX H [H 1)] kvr_parser*0"},
      {"H ,", "SYNTAX H [H ,] kvr_parser*0"},
      {"HANG 1)", "SYNTAX HANG [HANG 1)] kvr_parser*0"},
      {"HANG 1,", "SYNTAX HANG [HANG 1,] kvr_parser*0"},
  });
}

TEST_F(CommandTest, PostconditionalsSkipToTheEndOfTheirCommand) {
  // The distance covers its own two bytes and the code to skip. W:1 skips one opcode, 2 + 1 = 3;
  // H:X 5 skips a constant of 7 bytes and one opcode, 2 + 7 + 1 = 10. The argument still decides
  // between the forms after a condition: H:X halts with 138, H:X 5 hangs with 139.
  expect_tapes({
      {"W:1", cat({i32(1), postcond(3), op({9})})},
      {"Q:X", cat({local("X"), postcond(3), op({224})})},
      {"Q:X 1", cat({local("X"), postcond(10), i32(1), op({225})})},
      {"H:X", cat({local("X"), postcond(3), op({138})})},
      {"HALT:X ;c", cat({local("X"), postcond(3), op({138})})},
      {"H:X 5", cat({local("X"), postcond(10), i32(5), op({139})})},
      {"HANG:X 5", cat({local("X"), postcond(10), i32(5), op({139})})},
      {"S:X=1 Y=2", cat({local("X"), i32(1), op({29}), postcond(15), in_place(i32(2)), set_local("Y")})},
      {"W:X 1  Q", cat({local("X"), postcond(10), i32(1), op({4, 224})})},
      // An argument discards the transaction command's code, its postconditional too.
      {"TS:X 1", op({92})},
  });
  // ELSE takes no postconditional, and a colon must be followed by a condition.
  expect_errors({{"E:1", "SYNTAX ELSE [E:1] kvr_parser*0"}, {"Q:", "SYNTAX QUIT [Q:] kvr_parser*0"}});
}

TEST_F(CommandTest, PostconditionalJumpsLandOnOpcodes) {
  // These sources mix argument lists, indirection and several commands on a line. One condition
  // has to skip the whole argument list of its command, so a jump that stopped between two
  // arguments could still land on an opcode; the exact distances are left to the table above.
  for (const char* source : {"S:X=1 Y=2 W:Y 3,!", "W:A&B 1,*2,?3 Q:C", "S:@X (A,B)=\"s\",@Y H:1  Q", "H:X 1,2 W X",
                             "Q:'X @Y", "W:(X>2) !!#"}) {
    SCOPED_TRACE(source);
    Bytes code;
    // Stops at a source that does not compile, since there would be no tape to walk.
    ASSERT_EQ(run_time(source, &code), "");
    EXPECT_TRUE(postconds_land(code));
  }
}

TEST_F(CommandTest, AFailingArgumentKeepsEarlierCodeInAStoredLine) {
  kvr_parser_init_routine(*context);
  // The first SET is sound and the second fails at its end, so the tape must hold code from both
  // sides of the error.
  EXPECT_THROW(kvr_parser_compile_routine_line(*context, text(" S X=1 S Y=(")), mexception);
  EXPECT_EQ(last_error(), "SYNTAX SET [ S X=1 S Y=(] kvr_parser*0");
  const Bytes tape(context->routine.data, context->routine.data + context->routine.length);
  // Pool: "X" at 0, the constant 1, then the error text "Y=(".
  ASSERT_GE(tape.size(), 8u);
  // The slice starts at 2 because the first two bytes hold the length of the tape.
  EXPECT_EQ(Bytes(tape.begin() + 2, tape.begin() + 8), op({1, 3, 186, 0, 0, 0}));
  // A line that failed ends in 254, 133, where one that compiled ends in 205.
  EXPECT_EQ(Bytes(tape.end() - 2, tape.end()), op({254, 133}));
  // The length must also count the bytes added after the error, or it would stop short of the
  // closing pair.
  EXPECT_EQ(tape[0] | tape[1] << 8, int(tape.size()));
}

// An entry reference without actuals: label, offset, environment, routine, op 200.
Bytes entry(const Bytes& label, const Bytes& routine) { return cat({label, op({107}), routine, op({200})}); }

TEST_F(CommandTest, IfDoGotoXecuteByteTable) {
  // An entry reference has four slots, label, offset, environment and routine, with 107 for an
  // absent one. 200 closes it without actuals; with actuals, 199 opens the list and 198 ends it
  // with their number. An omitted actual counts too, so (1,,.X) gives 198, 3. A condition on a
  // single argument is no jump: it is pushed and picks another opcode, 11 instead of 10 for DO and
  // 233 instead of 232 for GOTO.
  expect_tapes({
      {"I", op({214})},
      {"I  W 1", cat({op({214}), i32(1), op({4})})},
      {"I X W 1", cat({local("X"), op({215}), i32(1), op({4})})},
      {"IF X,Y", cat({local("X"), op({215}), local("Y"), op({215})})},
      {"I @X", cat({local("X"), op({254, 52})})},
      {"D ^R", cat({op({107, 107, 107}), str("R"), op({200, 10})})},
      {"D LAB", cat({entry(str("LAB"), op({107, 107})), op({10})})},
      {"D LAB+2^R:X", cat({str("LAB"), i32(2), op({107}), str("R"), op({200}), local("X"), op({11})})},
      {"D LAB^R(1)", cat({str("LAB"), op({107}), str("R"), op({199}), i32(1), op({196, 198, 1, 10})})},
      {"D LAB(1,,.X):Y", cat({str("LAB"), op({107, 107, 199}), i32(1), op({196, 195}), str("X"), op({197, 198, 3}),
                              local("Y"), op({11})})},
      {"D @X", cat({local("X"), op({254, 76})})},
      {"D @X,A", cat({local("X"), op({254, 76}), entry(str("A"), op({107, 107})), op({10})})},
      {"G ^R", cat({op({107, 107, 107}), str("R"), op({200, 232})})},
      {"GOTO A:X", cat({entry(str("A"), op({107, 107})), local("X"), op({233})})},
      {"G @X", cat({local("X"), op({254, 57})})},
      {"X \"W 1\"", cat({str("W 1"), op({207})})},
      {"X Y:Z,@A", cat({local("Y"), local("Z"), op({217, 207}), local("A"), op({254, 51})})},
  });
  // DO without an argument is refused in direct mode but compiles in a routine, as the next test
  // shows. GOTO takes no actuals, and an entry reference cannot begin with an offset or a
  // parenthesis.
  expect_errors({
      // IF takes no postconditional: the keyword does not match.
      {"I:1", "SYNTAX COMMAND [I:1] kvr_parser_utils*232"},
      {"I 1)", "SYNTAX IF [I 1)] kvr_parser*0"},
      {"D", "SYNTAX DO ARGUMENTLESS [D] kvr_parser*0"},
      {"D  W 1", "SYNTAX DO ARGUMENTLESS [D  W 1] kvr_parser*0"},
      {"D (1)", "SYNTAX DO [D (1)] kvr_parser*0"},
      {"D +1", "SYNTAX DO [D +1] kvr_parser*0"},
      {"D A(", "SYNTAX DO [D A(] kvr_parser*0"},
      {"D A:", "SYNTAX DO [D A:] kvr_parser*0"},
      {"G", "SYNTAX GOTO [G] kvr_parser*0"},
      {"G A:", "SYNTAX GOTO [G A:] kvr_parser*0"},
      {"G A(1)", "SYNTAX GOTO [G A(1)] kvr_parser*0"},
      {"X", "SYNTAX XECUTE [X] kvr_parser*0"},
      {"X 1:", "SYNTAX XECUTE [X 1:] kvr_parser*0"},
  });
}

TEST_F(CommandTest, ArgumentlessDoOnlyInARoutine) {
  Bytes code;
  // The same two spaces after D that direct mode refuses compile here. The tail is 3 for the DO,
  // 224 for the QUIT and 205 for the end of the line.
  ASSERT_EQ(routine(" D  Q", &code), "");
  ASSERT_GE(code.size(), 4u);
  EXPECT_EQ(Bytes(code.end() - 3, code.end()), op({3, 224, 205}));
}

TEST_F(CommandTest, ForParametersByteTable) {
  const Bytes range = cat({i32(1), i32(1), i32(10), op({222})});  // 22 bytes
  // The bytes after 223 are the number of parameters and the size of their code, low byte first.
  // For 1,2:3 that is 7 + 1 for the single value and 7 + 7 + 1 for the pair, 23 in all. The opcode
  // closing a parameter tells its shape: 220 for one value, 221 for two, 222 for three.
  expect_tapes({
      {"F", op({219})},
      {"F  W 1", cat({op({219}), i32(1), op({4})})},
      {"FOR ;c", op({219})},
      {"F I=1:1:10 W I", cat({ref("I"), op({223, 1, 22, 0}), range, local("I"), op({4})})},
      {"F I=1,2:3", cat({ref("I"), op({223, 2, 23, 0}), i32(1), op({220}), i32(2), i32(3), op({221})})},
      {"F @X=1", cat({local("X"), op({32, 223, 1, 8, 0}), i32(1), op({220})})},
      {"F A(1)=1", cat({ref("A"), i32(1), op({35, 1, 223, 1, 8, 0}), i32(1), op({220})})},
  });
  // Builds a list of 255 parameters, the highest number the count byte can hold. The same text
  // with one more is the limit row below.
  std::string many = "F I=1";
  for (int i = 1; i < 255; ++i) many += ",1";
  Bytes code;
  EXPECT_EQ(run_time(many, &code), "");
  // FOR takes no postconditional, and its control variable cannot be a global.
  expect_errors({
      {"F:1", "SYNTAX FOR [F:1] kvr_parser*0"},
      {"F ^G=1", "SYNTAX FOR [F ^G=1] kvr_parser*0"},
      {"F I", "SYNTAX FOR [F I] kvr_parser*0"},
      {"F I=", "SYNTAX FOR [F I=] kvr_parser*0"},
      {"F I=1:", "SYNTAX FOR [F I=1:] kvr_parser*0"},
      {"F I=1,", "SYNTAX FOR [F I=1,] kvr_parser*0"},
      {many + ",1", "SYNTAX FOR ARGUMENT LIMIT [" + many + ",1] kvr_parser*0"},
  });
}

TEST_F(CommandTest, PostconditionalsOfNewCommandsLand) {
  // Only the condition on the command itself becomes a jump. Those on single arguments, such as
  // B:Y, are ordinary values on the tape that the walk has to step over.
  for (const char* source : {"D:X A,B:Y", "G:X A:Y", "X:A B:C", "D:X LAB^R(1,.Y) W 1", "D:X @Y I 1"}) {
    SCOPED_TRACE(source);
    Bytes code;
    ASSERT_EQ(run_time(source, &code), "");
    EXPECT_TRUE(postconds_land(code));
  }
}

TEST_F(CommandTest, KillNewMergeLockByteTable) {
  const Bytes g = counted(226, "A");
  // Lists in parentheses end in an opcode with the number of names, while plain lists repeat an
  // opcode for each name. LOCK starts with 105, closes each reference with 111 and then pushes the
  // time-out, or 107 for none. Its last opcode tells the kind: 102 for plain, 103 for +, 104 for
  // -. The references of a list in parentheses share one time-out, as (A,^A):T shows.
  expect_tapes({
      {"K", op({140})},
      {"K  Q", op({140, 224})},
      {"K X,^A(1)", cat({ref("X"), op({147}), g, i32(1), op({35, 1, 147})})},
      {"K S", cat({ref("S"), op({147})})},
      {"K (A,@B)", cat({ref("A"), local("B"), op({145, 144, 2})})},
      {"K @X", cat({local("X"), op({254, 78})})},
      {"KS", op({254, 109})},
      {"KS X", cat({ref("X"), op({254, 110})})},
      {"KSUBSCRIPTS (A)", cat({ref("A"), op({254, 111, 1})})},
      {"KS @X", cat({local("X"), op({254, 112})})},
      {"KV", op({254, 105})},
      {"kv X", cat({ref("X"), op({254, 106})})},
      {"KV (A,B)", cat({ref("A"), ref("B"), op({254, 107, 2})})},
      {"KV @X", cat({local("X"), op({254, 108})})},
      {"N", op({149})},
      {"N X,Y=1", cat({ref("X"), op({155}), ref("Y"), i32(1), op({156})})},
      {"N (A,B)", cat({ref("A"), ref("B"), op({152, 2})})},
      {"N @X", cat({local("X"), op({254, 79})})},
      {"N @X=1", cat({local("X"), op({145}), i32(1), op({156})})},
      {"N $T,$TEST=1", cat({op({254, 159}), i32(1), op({254, 160})})},
      {"N $R,$REFERENCE=X", cat({op({254, 167}), local("X"), op({254, 168})})},
      {"N $ES,$ET,$ETRAP=1", cat({op({254, 80, 254, 83}), i32(1), op({254, 84})})},
      {"M A=^A", cat({ref("A"), g, op({177})})},
      {"M @X", cat({local("X"), op({254, 77})})},
      {"L", op({106})},
      {"L +^A(1):0", cat({op({105}), g, i32(1), op({35, 1, 111}), i32(0), op({103})})},
      {"L -A", cat({op({105}), ref("A"), op({111, 107, 104})})},
      {"L (A,^A):T", cat({op({105}), ref("A"), op({111}), g, op({111}), local("T"), op({102})})},
      {"L @X:0", cat({op({105}), local("X"), op({32, 111}), i32(0), op({102})})},
      {"L @X", cat({local("X"), op({254, 154})})},
  });
  // Errors of KSUBSCRIPTS and KVALUE forms come from kvr_parser_kill and carry no command word,
  // hence the two spaces in their text. KILL itself reports through kvr_parser like the other
  // commands here.
  expect_errors({
      {"K 1", "SYNTAX KILL [K 1] kvr_parser*0"},
      {"K ()", "SYNTAX KILL [K ()] kvr_parser*0"},
      {"KS 1", "SYNTAX  [KS 1] kvr_parser_kill*0"},
      {"KV (A,", "SYNTAX  [KV (A,] kvr_parser_kill*0"},
      {"KV:", "SYNTAX  [KV:] kvr_parser_kill*0"},
      {"N 1", "SYNTAX NEW [N 1] kvr_parser*0"},
      {"N $X", "SYNTAX NEW [N $X] kvr_parser*0"},
      // NEW stops at any character but ","; the line rules judge the rest.
      {"N $ES=1", "SYNTAX NOT SPACE [=1] kvr_parser_utils*243"},
      {"N X=", "SYNTAX NEW [N X=] kvr_parser*0"},
      {"M", "SYNTAX MERGE [M] kvr_parser*0"},
      {"M A", "SYNTAX MERGE [M A] kvr_parser*0"},
      {"M A=", "SYNTAX MERGE [M A=] kvr_parser*0"},
      {"L A:", "SYNTAX LOCK [L A:] kvr_parser*0"},
      {"L (A", "SYNTAX LOCK [L (A] kvr_parser*0"},
      {"L +", "SYNTAX LOCK [L +] kvr_parser*0"},
      {"L A)", "SYNTAX LOCK [L A)] kvr_parser*0"},
  });
}

TEST_F(CommandTest, LockRefusesMoreThan256References) {
  std::string refs = "A";
  // One reference is already in the string, so 255 more make the 256 that are still accepted; the
  // next line adds the 257th.
  for (int i = 1; i < 256; ++i) refs += ",A";
  Bytes code;
  EXPECT_EQ(run_time("L (" + refs + ")", &code), "");
  // Compares only the first 19 characters, the kind and its words, because the long source follows
  // them.
  EXPECT_EQ(run_time("L (" + refs + ",A)", &code).substr(0, 19), "SYNTAX INDEX LIMIT ");
  EXPECT_EQ(rt_error_state().place, std::string("kvr_parser*0"));
}

TEST_F(CommandTest, ZCommandsByteTable) {
  // A Z command outside the built-in names compiles to a call by name: the name as typed, 254,
  // 124, the actuals and the DO opcode 10. Each argument makes a call of its own, so the name is
  // repeated for the second one.
  const Bytes zfoo = cat({str("ZFOO"), op({254, 124})});
  const Bytes call1 = op({196, 198, 1, 10});
  const Bytes absent2 = op({107, 107});
  // The distance 22 in the row with :X is 2 for itself, 7 for the name, 2 for 254, 124, 7 for the
  // constant and 4 for the call. ZPRINT pushes two entry references, and the slots of a part that
  // was not given are filled with 107, so the tape has the same shape with or without a range.
  expect_tapes({
      {"ZFOO", cat({zfoo, op({10})})},
      {"ZFOO ;c", cat({zfoo, op({10})})},
      {"ZFOO 1,2", cat({zfoo, i32(1), call1, zfoo, i32(2), call1})},
      {"zfoo:X 1", cat({local("X"), postcond(22), str("zfoo"), op({254, 124}), i32(1), call1})},
      {"ZN \"NS\"", cat({str("NS"), op({254, 24})})},
      {"ZNSPACE @X", cat({local("X"), op({254, 128})})},
      {"ZZDUMP X", cat({local("X"), op({254, 64})})},
      {"ZZDUMP @X", cat({local("X"), op({254, 121})})},
      {"ZSYNC", op({171})},
      {"ZSYNC ;c", op({171})},
      {"ZSYNC  Q", op({171, 224})},
      {"ZP", op({254, 145})},
      {"ZP @X", cat({local("X"), op({254, 147})})},
      {"ZPRINT LAB^R", cat({str("LAB"), absent2, str("R"), op({200}), absent2, absent2, op({200, 254, 146})})},
      {"ZP A:B+2", cat({str("A"), op({107}), absent2, op({200}), str("B"), i32(2), absent2, op({200, 254, 146})})},
      {"ZP A:+2", cat({str("A"), op({107}), absent2, op({200, 107}), i32(2), absent2, op({200, 254, 146})})},
      {"ZNEW", op({254, 134})},
      {"ZNEW X,(A,B)", cat({ref("X"), op({254, 135}), ref("A"), ref("B"), op({254, 137, 2})})},
      {"ZNEW @X", cat({local("X"), op({254, 136})})},
      {"ZW", op({9})},
      {"ZWRITE X,@Y", cat({ref("X"), op({254, 42}), local("Y"), op({254, 129})})},
      {"ZT", op({254, 132})},
      {"ZT 1", cat({i32(1), op({254, 131})})},
      {"ZT @X", cat({local("X"), op({254, 130})})},
  });
  // A name that is not built in reports the word ZCOMMAND, whatever was typed. A comment directly
  // after such a name is refused, as a space must come between.
  expect_errors({
      {"ZN", "SYNTAX ZNSPACE [ZN] kvr_parser*0"},
      {"ZZDUMP", "SYNTAX ZZDUMP [ZZDUMP] kvr_parser*0"},
      {"ZNEW 1", "SYNTAX ZNEW [ZNEW 1] kvr_parser*0"},
      {"ZW 1", "SYNTAX ZWRITE [ZW 1] kvr_parser*0"},
      {"ZP ,", "SYNTAX ZPRINT [ZP ,] kvr_parser*0"},
      {"ZT:", "SYNTAX ZTRAP [ZT:] kvr_parser*0"},
      {"ZFOO;", "SYNTAX ZCOMMAND [ZFOO;] kvr_parser*0"},
      {"ZFOO ,", "SYNTAX ZCOMMAND [ZFOO ,] kvr_parser*0"},
      {"ZFOO 1,", "SYNTAX ZCOMMAND [ZFOO 1,] kvr_parser*0"},
  });
}

TEST_F(CommandTest, DeviceCommandsByteTable) {
  const Bytes none = op({107});
  // Parameters are pairs of name and value with 107 for the absent half: /RO has no value, a
  // positional 1 has no name, and an empty place between colons is a pair of two 107s. The last
  // byte counts pairs, so (1::/A) gives 3 and () gives 1. After them OPEN pushes the time-out and
  // the mnemonic space, USE only the mnemonic space, and CLOSE neither.
  expect_tapes({
      {"O \"F\":(/MODE=\"W\"):5", cat({str("F"), str("MODE"), str("W"), i32(5), none, op({12, 1})})},
      {"O \"F\"", cat({str("F"), none, none, op({12, 0})})},
      {"O \"F\":/RO", cat({str("F"), str("RO"), none, none, none, op({12, 1})})},
      {"O \"F\":(1::/A)", cat({str("F"), none, i32(1), none, none, str("A"), none, none, none, op({12, 3})})},
      {"O \"F\":(/A):5:\"M\"", cat({str("F"), str("A"), none, i32(5), str("M"), op({12, 1})})},
      {"O \"F\":(/A)::\"M\"", cat({str("F"), str("A"), none, none, str("M"), op({12, 1})})},
      {"O \"F\":::\"M\"", cat({str("F"), none, str("M"), op({12, 0})})},
      {"O \"F\"::5", cat({str("F"), i32(5), none, op({12, 0})})},
      {"O \"F\"::5:\"M\"", cat({str("F"), i32(5), str("M"), op({12, 0})})},
      {"O @X", cat({local("X"), op({254, 92})})},
      {"O:1 \"F\",\"G\"", cat({i32(1), postcond(18), str("F"), none, none, op({12, 0}), str("G"), none, none,
                                 op({12, 0})})},
      {"U \"F\"", cat({str("F"), none, op({13, 0})})},
      {"U \"F\":(/X=1:/Y)", cat({str("F"), str("X"), i32(1), str("Y"), none, none, op({13, 2})})},
      {"U \"F\":/X:\"M\"", cat({str("F"), str("X"), none, str("M"), op({13, 1})})},
      {"U \"F\"::\"M\"", cat({str("F"), str("M"), op({13, 0})})},
      {"U @X", cat({local("X"), op({254, 93})})},
      {"C", op({176})},
      {"C \"F\"", cat({str("F"), op({178, 0})})},
      {"CLOSE \"F\":(/DELETE)", cat({str("F"), str("DELETE"), none, op({178, 1})})},
      {"C \"F\":()", cat({str("F"), none, none, op({178, 1})})},
      {"C @X", cat({local("X"), op({254, 94})})},
  });
}

TEST_F(CommandTest, DeviceParameterListsHoldAtMost126Pairs) {
  // Writes n parameters with a colon between them; the first has none in front.
  auto list = [](int n) {
    std::string s = "(";
    for (int i = 0; i < n; ++i) s += i ? ":/A" : "/A";
    return s + ")";
  };
  Bytes code;
  for (const char* command : {"O \"F\":", "U \"F\":", "C \"F\":"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(run_time(command + list(126), &code), "");
    // The last byte of the tape is the closing 205, so the pair count, the final operand in all
    // three commands, is the byte before it.
    EXPECT_EQ(code[code.size() - 2], 126);
  }
  expect_errors({
      {"O \"F\":" + list(127), "SYNTAX OPEN [O \"F\":" + list(127) + "] kvr_parser*0"},
      {"U \"F\":" + list(127), "SYNTAX USE [U \"F\":" + list(127) + "] kvr_parser*0"},
      {"C \"F\":" + list(127), "SYNTAX CLOSE [C \"F\":" + list(127) + "] kvr_parser*0"},
  });
}

TEST_F(CommandTest, DeviceCommandErrorsCarryTheirWords) {
  // A colon promises a parameter, time-out or mnemonic space, so a line ending in one is refused,
  // and so is a slash without a name.
  expect_errors({
      {"O", "SYNTAX OPEN [O] kvr_parser*0"},
      {"O \"F\":", "SYNTAX OPEN [O \"F\":] kvr_parser*0"},
      {"O \"F\":(/A):", "SYNTAX OPEN [O \"F\":(/A):] kvr_parser*0"},
      {"O \"F\";", "SYNTAX OPEN [O \"F\";] kvr_parser*0"},
      {"U", "SYNTAX USE [U] kvr_parser*0"},
      {"U \"F\":", "SYNTAX USE [U \"F\":] kvr_parser*0"},
      {"U \"F\":/", "SYNTAX USE [U \"F\":/] kvr_parser*0"},
      {"C \"F\":", "SYNTAX CLOSE [C \"F\":] kvr_parser*0"},
  });
}

TEST_F(CommandTest, ReadArgumentsByteTable) {
  const Bytes none = op({107});
  // An ordinary read pushes the reference, the length and the time-out; the form with * has no
  // length, so only one 107 stands in its place. Prompts and format controls use the same opcodes
  // as WRITE. The count after 36 includes the mnemonic's name: /CUP(1,2) gives 3, but a mnemonic
  // without parentheses gives 0.
  expect_tapes({
      {"R X#5:10", cat({ref("X"), i32(5), i32(10), op({230})})},
      {"R *X", cat({ref("X"), none, op({231})})},
      {"R *X:2", cat({ref("X"), i32(2), op({231})})},
      {"R X", cat({ref("X"), none, none, op({230})})},
      {"R X:0", cat({ref("X"), none, i32(0), op({230})})},
      {"READ !,\"Name: \",X ;c", cat({op({8}), str("Name: "), op({4}), ref("X"), none, none, op({230})})},
      {"R #?5,X", cat({op({7}), i32(5), op({6}), ref("X"), none, none, op({230})})},
      {"R ?10", cat({i32(10), op({6})})},
      {"R /CUP(1,2)", cat({str("CUP"), i32(1), i32(2), op({36, 3})})},
      {"R /CLR", cat({str("CLR"), op({36, 0})})},
      {"R @X", cat({local("X"), op({254, 55})})},
  });
}

TEST_F(CommandTest, ReadErrorsCarryTheirWords) {
  // A ? at the start of an argument reports READ TAB, but one that follows another format control
  // reports WRITE TAB. A number is neither a variable nor a prompt, so R 1 is refused, and the
  // parentheses of a mnemonic may not be empty.
  expect_errors({
      {"R", "SYNTAX READ [R] kvr_parser*0"},
      {"R 1", "SYNTAX READ [R 1] kvr_parser*0"},
      {"R X#", "SYNTAX READ [R X#] kvr_parser*0"},
      {"R X:", "SYNTAX READ [R X:] kvr_parser*0"},
      {"R *", "SYNTAX READ CHAR [R *] kvr_parser*0"},
      {"R *1", "SYNTAX READ CHAR [R *1] kvr_parser*0"},
      {"R ?", "SYNTAX READ TAB [R ?] kvr_parser*0"},
      {"R !?", "SYNTAX WRITE TAB [R !?] kvr_parser*0"},
      {"R /", "SYNTAX READ MNEMONIC [R /] kvr_parser*0"},
      {"R /A()", "SYNTAX READ MNEMONIC [R /A()] kvr_parser*0"},
      {"R /A(1", "SYNTAX READ MNEMONIC [R /A(1] kvr_parser*0"},
  });
}

TEST_F(CommandTest, ProcessCommandsByteTable) {
  const Bytes none = op({107});
  // A reference to a routine alone: three absent slots, the name and 200.
  const Bytes r_only = cat({none, none, none, str("R"), op({200})});
  // JOB counts its parameters in the last byte, omitted ones included, so (2::3) gives 3. A second
  // colon with nothing before it means no parameters, and the value after it is the time-out:
  // ^R::1 gives the count 0. VIEW and BREAK count the values joined by colons instead.
  expect_tapes({
      {"J ^R", cat({r_only, none, op({148, 0})})},
      {"J LAB^R(1):(2::3):5", cat({str("LAB"), none, str("R"), op({199}), i32(1), op({196, 198, 1}), i32(2), none,
                                    i32(3), i32(5), op({148, 3})})},
      {"JOB ^R:1", cat({r_only, i32(1), none, op({148, 1})})},
      // No job parameters, then the time-out.
      {"J ^R::1", cat({r_only, i32(1), op({148, 0})})},
      {"J LAB^R(1,2)::X", cat({str("LAB"), none, str("R"), op({199}), i32(1), op({196}), i32(2), op({196, 198, 2}),
                               local("X"), op({148, 0})})},
      {"J @X", cat({local("X"), op({254, 91})})},
      {"V 1:2", cat({i32(1), i32(2), op({254, 98, 2})})},
      {"V @X", cat({local("X"), op({254, 96})})},
      {"B", op({254, 100})},
      {"B 1", cat({i32(1), op({254, 99, 1})})},
      {"BREAK 1:X,@Y", cat({i32(1), local("X"), op({254, 99, 2}), local("Y"), op({254, 97})})},
  });
}

TEST_F(CommandTest, ProcessCommandErrorsCarryTheirWords) {
  // Joins n ones with colons, so values(3) is 1:1:1.
  auto values = [](int n) {
    std::string s = "1";
    for (int i = 1; i < n; ++i) s += ":1";
    return s;
  };
  Bytes code;
  // 64 values are the most that VIEW and BREAK accept. The 65th is refused in their own functions,
  // whose errors carry no command word.
  EXPECT_EQ(run_time("V " + values(64), &code), "");
  EXPECT_EQ(run_time("B " + values(64), &code), "");
  expect_errors({
      {"J", "SYNTAX JOB [J] kvr_parser*0"},
      {"J ^R:", "SYNTAX JOB [J ^R:] kvr_parser*0"},
      {"J ^R:1:", "SYNTAX JOB [J ^R:1:] kvr_parser*0"},
      {"J ^R::", "SYNTAX JOB [J ^R::] kvr_parser*0"},
      {"J ^R:::1", "SYNTAX JOB [J ^R:::1] kvr_parser*0"},
      {"V", "SYNTAX VIEW [V] kvr_parser*0"},
      {"V 1:", "SYNTAX VIEW [V 1:] kvr_parser*0"},
      {"B 1;", "SYNTAX BREAK [B 1;] kvr_parser*0"},
      {"V " + values(65), "SYNTAX  [V " + values(65) + "] kvr_parser_view*0"},
      {"B " + values(65), "SYNTAX  [B " + values(65) + "] kvr_parser_break*0"},
  });
}

TEST_F(CommandTest, WriteMnemonicByteTable) {
  // The mnemonic ends at the comma, and the rest of the argument list goes on as usual: 36, 0 and
  // then 8 for the line feed.
  expect_tapes({
      {"W /CUP(1,2)", cat({str("CUP"), i32(1), i32(2), op({36, 3})})},
      {"W /CLR,!", cat({str("CLR"), op({36, 0, 8})})},
  });
  expect_errors({
      {"W /", "SYNTAX WRITE MNEMONIC [W /] kvr_parser*0"},
      {"W /A()", "SYNTAX WRITE MNEMONIC [W /A()] kvr_parser*0"},
      {"W /A(1,)", "SYNTAX WRITE MNEMONIC [W /A(1,)] kvr_parser*0"},
  });
}

// The expressions become actuals of a call record of 63 slots.
TEST_F(CommandTest, MnemonicOf64ExpressionsRaisesParamlimit) {
  // The string starts with one expression, so the loop adds n - 1 more.
  auto mnemonic = [](int n) {
    std::string s = "/A(1";
    for (int i = 1; i < n; ++i) s += ",1";
    return s + ")";
  };
  Bytes code;
  for (const char* command : {"W ", "R "}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(run_time(command + mnemonic(63), &code), "");
    // 63 expressions and the mnemonic's name make 64 in the count byte, which stands just before
    // the closing 205.
    EXPECT_EQ(code[code.size() - 2], 64);
    // This error has a kind of its own and is not a SYNTAX error. Only its kind and the function
    // that raised it are compared.
    EXPECT_EQ(run_time(command + mnemonic(64), &code).substr(0, 10), "PARAMLIMIT");
    EXPECT_EQ(rt_error_state().place.substr(0, 11), "kvr_parser*");
  }
}

}  // namespace
}  // namespace kovra
