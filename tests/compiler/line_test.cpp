/*
 * Checks how whole source lines become code in two modes. A direct-mode line is compiled into the
 * line tape and closed with 205. A routine line goes through the line tape into a record that is
 * appended to the routine tape, while its label enters the global label table and its strings
 * enter a pool addressed by offset. The tests compare exact bytes, so expected offsets depend on
 * the order in which names, defaults, labels and line texts reach the pool. Errors are compared as
 * one string of kind, word, shown text and place.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/compiler/kvr_parser_line.h"
#include "tests/support/value_helpers.h"
#include "tests/compiler/compile_fixture.h"

namespace kovra {
namespace {

using namespace test;

using Bytes = std::vector<uint8_t>;

struct Case {
  std::string source;
  Bytes expected;
};

// Wraps the two ways of compiling. Each helper first resets the part of the context it uses, so a
// test can call it repeatedly without carrying over earlier code.
class LineTest : public LineCompileTest {
 protected:
  // A direct-mode line: its code, or the error.
  std::string run_time(const std::string& source, Bytes* code) {
    kvr_parser_init(*context);
    try {
      EXPECT_GT(kvr_parser_compile_line_text(text(source), *context), 0);
    } catch (const mexception&) {
      // On an error the caller's code is left untouched, so only the returned text is meaningful.
      return last_error();
    }
    *code = Bytes(context->line.data, context->line.data + context->line.length);
    return "";
  }

  // Routine lines into a fresh routine tape, each checked to be stored.
  Bytes routine(const std::vector<std::string>& lines) {
    // The reset happens once per call, not per line, so the lines of one call share tape, pool and
    // label table and their offsets run on.
    kvr_parser_init_routine(*context);
    for (const std::string& line : lines) EXPECT_GT(kvr_parser_compile_routine_line(*context, text(line)), 0) << line;
    return Bytes(context->routine.data, context->routine.data + context->routine.length);
  }

  // One routine line that raises: the error; the record stays in the routine tape.
  std::string routine_error(const std::string& line) {
    kvr_parser_init_routine(*context);
    try {
      kvr_parser_compile_routine_line(*context, text(line));
    } catch (const mexception&) {
      return last_error();
    }
    // This text matches no expected error, so a line that compiles by surprise fails the
    // comparison.
    return "no error";
  }

  // Needed after routine_error, which returns only the error text although a record may have been
  // written.
  Bytes routine_tape() const { return Bytes(context->routine.data, context->routine.data + context->routine.length); }
};

// Two spaces after an argumentless command let the next command follow; a single space makes what
// follows its argument. So "TRE  Q" gives 168, 224 but "TRE Q" gives 92, the code for the
// unimplemented form. In "Q:1" the condition is pushed first and tested by op 66 before the 224 of
// the command.
TEST_F(LineTest, RunTimeLinesCompileToCommandCodeAndTheLineEnd) {
  const Case cases[] = {
      {"", {205}},
      {"    ", {205}},
      {"  ; only a comment", {205}},
      {"Q", {224, 205}},
      {"q ;c", {224, 205}},
      {"QUIT  HALT", {224, 138, 205}},
      {"Q\t\tH", {224, 138, 205}},
      {"H", {138, 205}},
      {"H  Q", {138, 224, 205}},
      {"H ;c", {138, 205}},
      {"HALT ", {138, 205}},
      {"E  Q", {216, 224, 205}},
      {"TS", {167, 205}},
      {"tc", {170, 205}},
      {"TRE  Q", {168, 224, 205}},
      {"TRE Q", {92, 205}},
      {"TROLLBACK", {169, 205}},
      // An argument makes the transaction command unimplemented; the rest is not compiled.
      {"TS (X):T=1 W garbage\"", {92, 205}},
      {"Q  TRO 1", {224, 92, 205}},
      {"Q:1", {218, 255, 255, 1, 0, 0, 0, 66, 3, 0, 224, 205}},
      // One space or two between commands with arguments: the same code.
      {"W 1  W 2", {218, 255, 255, 1, 0, 0, 0, 4, 218, 255, 255, 2, 0, 0, 0, 4, 205}},
      {"W 1 W 2", {218, 255, 255, 1, 0, 0, 0, 4, 218, 255, 255, 2, 0, 0, 0, 4, 205}},
      {"W 1 ;c", {218, 255, 255, 1, 0, 0, 0, 4, 205}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Bytes code;
    EXPECT_EQ(run_time(c.source, &code), "");
    EXPECT_EQ(code, c.expected);
  }
}

// The result counts the characters used, and the tape holds the expression alone, without 205.
TEST_F(LineTest, ExpressionTextCompilesOneExpressionWithoutTheLineEnd) {
  kvr_parser_init(*context);
  context->line.length = 7;  // left over from an earlier compile: reset
  EXPECT_EQ(kvr_parser_compile_expr_text(text("A+2"), *context), 3);
  const std::vector<uint8_t> by_text(context->line.data, context->line.data + context->line.length);

  // The same text is compiled again through the lower-level calls, as a reference for the bytes.
  // The first result was copied beforehand because both runs write to the same line tape.
  kvr_parser_init(*context);
  kvr_parser_set_source(*context, text("A+2"));
  ASSERT_EQ(kvr_parser_compile_expr(*context), 3);
  EXPECT_EQ(by_text, std::vector<uint8_t>(context->line.data, context->line.data + context->line.length));
  EXPECT_NE(by_text.back(), 205) << "no line end after an expression";

  EXPECT_EQ(kvr_parser_compile_expr_text(text("1 W 2"), *context), 1) << "one expression, the rest is the caller's";
  EXPECT_LE(kvr_parser_compile_expr_text(text(""), *context), 0);
  EXPECT_LE(kvr_parser_compile_expr_text(text(")"), *context), 0);
  // The tape still held the code for 1 from the call two steps earlier, so a length of 0 shows
  // that failing texts clear it too.
  EXPECT_EQ(context->line.length, 0) << "nothing left on the tape by a text that is no expression";
}

// The shown text depends on where the error is found. COMMAND and NOT SPACE show the line from the
// offending spot, as "[2]" for "Q 1 2", while the errors placed at kvr_parser*0 show the whole
// line. HALT refuses an argument and HANG requires one, so both "HALT 1" and "HANG" fail.
TEST_F(LineTest, RunTimeSyntaxErrorsCarryTheirContextWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"Q;c", "SYNTAX COMMAND [Q;c] kvr_parser_utils*232"},
      {"QH", "SYNTAX COMMAND [QH] kvr_parser_utils*232"},
      {"Q  A", "SYNTAX COMMAND [A] kvr_parser_utils*225"},
      {"Q  ?", "SYNTAX COMMAND [?] kvr_parser_utils*225"},
      {"TX", "SYNTAX COMMAND [TX] kvr_parser_utils*225"},
      {"TR", "SYNTAX COMMAND [TR] kvr_parser_utils*225"},
      {"HALTX", "SYNTAX COMMAND [HALTX] kvr_parser_utils*232"},
      {"Q:", "SYNTAX QUIT [Q:] kvr_parser*0"},
      {"Q 1 2", "SYNTAX COMMAND [2] kvr_parser_utils*225"},
      // ";" does not end an expression.
      {"W 1;c", "SYNTAX WRITE [W 1;c] kvr_parser*0"},
      // With one space an argumentless WRITE takes the next command as its argument.
      {"W W 2", "SYNTAX COMMAND [2] kvr_parser_utils*225"},
      {"W 1)", "SYNTAX NOT SPACE [)] kvr_parser_utils*243"},
      {"W !X", "SYNTAX NOT SPACE [X] kvr_parser_utils*243"},
      {"S X=1:W X", "SYNTAX NOT SPACE [:W X] kvr_parser_utils*243"},
      {"HALT 1", "SYNTAX H [HALT 1] kvr_parser*0"},
      {"HALT,", "SYNTAX H [HALT,] kvr_parser*0"},
      {"HANG", "SYNTAX HANG [HANG] kvr_parser*0"},
      {"HANG  Q", "SYNTAX HANG [HANG  Q] kvr_parser*0"},
      {"E 1", "SYNTAX ELSE [E 1] kvr_parser*0"},
  };
  for (const auto& [source, error] : cases) {
    SCOPED_TRACE(source);
    Bytes code;
    EXPECT_EQ(run_time(source, &code), error);
  }
}

// A record starts with its own length in two bytes, low byte first, and that length includes those
// two bytes: " Q" is 4, 0, 224, 205. Level dots become 204 and their count. A formal list opens
// with 236 and ends with 209 and the number of places. A pool entry takes two bytes more than its
// text, which is why "B" follows "A" at offset 3.
TEST_F(LineTest, RoutineLinesAreStoredAsRecords) {
  const Case cases[] = {
      {"", {3, 0, 205}},
      {"LABEL", {3, 0, 205}},
      {"LABEL ", {3, 0, 205}},
      {" Q", {4, 0, 224, 205}},
      {" . . Q", {6, 0, 204, 2, 224, 205}},
      {"L ..Q", {6, 0, 204, 2, 224, 205}},
      {" .", {5, 0, 204, 1, 205}},
      {" Q ; c ;; not at the start", {4, 0, 224, 205}},
      // The line text is the first pool entry: offset 0.
      {" Q ;;kept", {7, 0, 224, 205, 0, 0, 208}},
      {"L() Q", {7, 0, 236, 209, 0, 224, 205}},
      // Pool: "A" at 0, "B" at 3, then the label "LAB" at 6.
      {"LAB(A,B...) Q", {13, 0, 236, 1, 0, 210, 1, 3, 213, 209, 2, 224, 205}},
      {"L(,A)", {10, 0, 236, 211, 1, 0, 210, 209, 2, 205}},
      // Every empty place has its marker, so each formal keeps its position.
      {"L(A,)", {10, 0, 236, 1, 0, 210, 211, 209, 2, 205}},
      {"L(A,,B)", {13, 0, 236, 1, 0, 210, 211, 1, 3, 210, 209, 3, 205}},
      // Pool: "A" at 0, the default at 3 (then "x" at 3, "B" at 6, #FF at 9).
      {"L(A=1) Q", {13, 0, 236, 1, 0, 210, 1, 3, 212, 209, 1, 224, 205}},
      {"L(A=\"x\",B=#FF)", {18, 0, 236, 1, 0, 210, 1, 3, 212, 1, 6, 210, 1, 9, 212, 209, 2, 205}},
      // Leading zeros are not significant digits.
      {"L(A=00000000000000000002147483647)", {12, 0, 236, 1, 0, 210, 1, 3, 212, 209, 1, 205}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Each case starts a new routine, so its pool offsets begin at 0 again.
    EXPECT_EQ(routine({c.source}), c.expected);
  }
}

// The level is stored in one byte. At 255 dots the op is 204, 255; at 256 it is left out
// altogether and the line still compiles, as if it had no dots.
TEST_F(LineTest, LevelDotsUpTo255GetALevelOp) {
  EXPECT_EQ(routine({std::string(1, ' ').append(255, '.').append(" Q")}), (Bytes{6, 0, 204, 255, 224, 205}));
  EXPECT_EQ(routine({std::string(1, ' ').append(256, '.').append(" Q")}), (Bytes{4, 0, 224, 205}));
}

// A label's line is the offset of its record in the routine tape. "A" takes 3 bytes and " Q" 4, so
// B starts at 7; B's record takes 10, so C starts at 17. The last line has no label and adds no
// entry.
TEST_F(LineTest, LabelsEnterTheTableWithRecordOffsetAndFormalCount) {
  const Bytes tape = routine({"A", " Q", "B(X) Q", "C() H",  " ;;x"});
  // The table is indexed below, so a wrong count ends the test here.
  ASSERT_EQ(context->label_count, 3);
  // Pool: "A" 0; "X" 3, "B" 6; "C" 9; " ;;x" 12.
  EXPECT_EQ(g_label_table[0].name, 0);
  EXPECT_EQ(g_label_table[0].line, 0);
  // A label without parentheses is marked differently from one with an empty list: A has
  // kNoFormals, C() has 0.
  EXPECT_EQ(g_label_table[0].formals, kNoFormals);
  EXPECT_EQ(g_label_table[1].name, 6);
  EXPECT_EQ(g_label_table[1].line, 7);
  EXPECT_EQ(g_label_table[1].formals, 1);
  EXPECT_EQ(g_label_table[2].name, 9);
  EXPECT_EQ(g_label_table[2].line, 17);
  EXPECT_EQ(g_label_table[2].formals, 0);
  EXPECT_EQ(tape, (Bytes{3, 0, 205, 4, 0, 224, 205, 10, 0, 236, 1, 3, 210, 209, 1, 224, 205, 7, 0, 236,
                                   209, 0, 138, 205, 6, 0, 205, 12, 0, 208}));
}

// These lines return 0 without raising and leave no record, no code and no label behind. Among
// them are a label of 32 characters, a default that is not a literal, a missing space after ")"
// and the default 2147483648, one more than the largest accepted.
TEST_F(LineTest, LinesThatFitNoFormAreNotStored) {
  for (const std::string& line : {std::string(";comment"), std::string(32, 'L'), std::string(32, 'L') + " Q",
                                  std::string("L(A=)"), std::string("L(A=B)"),
                                  std::string("L(=1)"), std::string("L(A=1...)"), std::string("L(A=1 B)"),
                                  std::string("L(A=12345678901234567)"), std::string("L(A=2147483648)"),
                                  std::string("L(A B)"), std::string("L(A,1)"),
                                  std::string("L(A)Q"), std::string("L(..."), std::string("L(A"), std::string("(A) Q")}) {
    SCOPED_TRACE(line);
    kvr_parser_init_routine(*context);
    EXPECT_EQ(kvr_parser_compile_routine_line(*context, text(line)), 0);
    EXPECT_EQ(context->routine.length, 0);
    EXPECT_EQ(context->line.length, 0);
    EXPECT_EQ(context->label_count, 0);
  }
  // With 31 characters the label is accepted, which fixes the limit from the other side.
  EXPECT_EQ(routine({std::string(31, 'L') + " Q"}), (Bytes{4, 0, 224, 205}));
  EXPECT_EQ(context->label_count, 1);
}

// An error in a command still leaves a record, so the label stays defined and the routine keeps
// its place for the line. This differs from a line that fits no form, which leaves nothing.
TEST_F(LineTest, ALineInErrorKeepsItsCodeThenTheRestAndTheErrorOp) {
  // Pool: "X" 0, then the label "LAB" 3.
  EXPECT_EQ(routine_error("LAB Q  HALT X"), "SYNTAX H [LAB Q  HALT X] kvr_parser*0");
  // 224 is the finished Q; 1, 0 loads pool entry 0, the text from the failing spot onwards; 254,
  // 133 is the error op. There is no 205 at the end, and the length of 7 covers the whole record.
  EXPECT_EQ(routine_tape(), (Bytes{7, 0, 224, 1, 0, 254, 133}));
  ASSERT_EQ(context->label_count, 1);
  EXPECT_EQ(g_label_table[0].name, 3);
  EXPECT_EQ(context->line.length, 0);

  EXPECT_EQ(routine_error(" Q  YY;;"), "SYNTAX COMMAND [YY;;] kvr_parser_utils*225");
  // The bytes are the same as before because the rest, "YY;;", is again the first pool entry. Its
  // semicolons are not taken as a line text.
  EXPECT_EQ(routine_tape(), (Bytes{7, 0, 224, 1, 0, 254, 133}));
}

// Names and commas both count as elements, so 31 names with 31 commas reach 62 exactly.
TEST_F(LineTest, FormalListsAreLimitedTo62Elements) {
  std::string names;
  for (int i = 1; i <= 31; ++i) {
    names += 'A';
    names += std::to_string(i);
    names += ',';
  }
  routine({"L(" + names + ")"});  // 31 names and 31 commas
  // The list ends in a comma, so an empty place follows the 31 names and the count is 32.
  EXPECT_EQ(g_label_table[0].formals, 32);
  // One more comma makes 63 elements. Unlike an error in a command, this one leaves no record.
  EXPECT_EQ(test::raised([&] { routine({"L(" + names + ",)"}); }), "PARAMLIMIT ,ZPARAMLIMIT, kvr_parser_utils*507");
  EXPECT_EQ(context->routine.length, 0);
}

TEST_F(LineTest, OtherErrorsPassThroughUnstored) {
  routine({"A Q"});
  // The second line is compiled directly because routine() would reset the label table, and A
  // would no longer be a duplicate.
  EXPECT_EQ(test::raised([&] { kvr_parser_compile_routine_line(*context, text("A H")); }),
            "LABELREDEF ,M57, rt_sym_tab*68");
}

// Random and mutated lines give a tape or an M error, never anything else.
TEST_F(LineTest, FuzzedLinesGiveATapeOrAnMError) {
  // The seeds cover many commands and argument forms, so that a few random edits land deep inside
  // the parser instead of failing at the first character.
  const std::string seeds[] = {"Q", " . Q ;;c", "LAB(A,B...) H", "TS X", "E  Q", "L() HALT", "HANG  Q ;x", "S:X=1 (A,B)=2 W !,A,?3", "L(A=1,B=\"s\") Q:A B",
                               " W $P(^G(1,\"x\"),\",\",2)_$E(A,1,3)+$S(A:1,1:2)'=@B ;;t",
                               "S X(1,2)=$D(^|\"NS\"|Y)!(A&B)#3**2 W:X?1.3N.E $ZV,$H,*65,#",
                               "I X D LAB^R(1,.A,,2):Y,@Z G:A +2^R:B", "F I=1:1:10,@J X \"W 1\":A  F  Q",
                               "K (A,@B),X KS Y KV:1 (C) N $T=1,D=2", "M A=^B(1) L +(^A(1),B):0,-@C L @X:0",
                               "ZFOO:A 1,2 ZN X ZZDUMP 1 ZSYNC  ZP LAB^R:+2 ZNEW (A) ZW X ZT @Y",
                               "O:A \"F\":(/MODE=\"W\"::1):5,@D U \"F\"::\"M\" C \"F\":/DELETE,@E",
                               "R:A !,\"P\",X#5:10,*Y:1,?3,/CUP(1,2),@Z W X",
                               "J:A LAB^R(1,.B):(2::3):5,^R,@C V 1:2,@D B  B:X 1:2",
                               "W:A /CUP(1,2),/CLR,!",
                               "S $P(X,\",\",2)=1,($E(Y,1,2),$X,$ZT)=\"a\",$LI(L,2)=$ET S:A $QS(N,1)=2,$BIT(B,3)=1"};
  const std::string alphabet = "QHEHALTSCROWqhtsw .,;()%A1=\"\t\xA0:^@$#!*?";
  std::mt19937 rng(20240611);
  for (int i = 0; i < 100000; ++i) {
    std::string line = seeds[rng() % std::size(seeds)];
    const int edits = static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = line.empty() ? 0 : rng() % (line.size() + 1);
      // About one character in four is an arbitrary byte, which brings in control characters and
      // bytes above 127; the others come from characters the grammar uses.
      const char c = (rng() % 4 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
      if (rng() % 3 == 0 && at < line.size()) line.erase(at, 1);
      else line.insert(at, 1, c);
    }
    // Every 500th round replaces the line with 0 to 399 dots. These rounds have even numbers, so
    // they take the direct-mode branch.
    if (i % 500 == 0) line = std::string(static_cast<std::size_t>(rng() % 400), '.');
    try {
      if (i % 2 == 0) {
        kvr_parser_init(*context);
        kvr_parser_compile_line_text(text(line), *context);
        // A direct-mode line that does not raise must be complete, which the closing 205 shows.
        ASSERT_EQ(context->line.data[context->line.length - 1], 205) << line;
      } else {
        kvr_parser_init_routine(*context);
        // A result of 0 is accepted here: the line fitted no form and nothing was stored.
        if (kvr_parser_compile_routine_line(*context, text(line)) > 0) {
          // The routine tape was just reset and holds one record, so the record's length field
          // must equal the length of the whole tape.
          ASSERT_EQ(context->routine.data[0] | (context->routine.data[1] << 8), context->routine.length) << line;
        }
      }
    } catch (const mexception&) {
      // Catching the exception is not enough; the error state must also name a kind.
      ASSERT_NE(rt_error_state().kind, 0) << line;
    }
    // Placed after the catch so that it runs for compiled and raised lines alike. Without it,
    // stack entries could pile up over the 100000 rounds.
    rt_var_stack_restore(mark);
  }
}

}  // namespace
}  // namespace kovra
