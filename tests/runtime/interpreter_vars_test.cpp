// Local variables through the interpreter: SET, the fetch, $DATA, $GET, $NAME, $ORDER,
// $QUERY, $INCREMENT, the KILL, KVALUE, KSUBSCRIPTS, NEW and ZNEW forms and the listing;
// and the reference dispatch itself: canonic subscripts, the routes of each kind, and
// the errors of operands that are no reference.
#include <functional>
#include <string>
#include <vector>

#include "engine/functions/rt_func_bit.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::cat;
using test::counted;
using test::op;
using test::str;

// Adds a runner for tables of lines whose expected text is what the screen shows: values without
// quotes and with nothing between them, so neighbouring results run together, as in "1011" for 10
// and 11.
struct InterpVarsTest : test::VariablesTest {
  struct Step {
    const char* line;
    const char* shown;
  };
  // The steps share one set of variables. A step may read what an earlier one set, so moving or
  // removing a row can change the results of those below it.
  void run_steps(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.line);
      EXPECT_EQ(screen(s.line), s.shown);
    }
  }
};

// A local reference with string subscripts, on the StringStack.
Value* local_ref(const char* name, std::initializer_list<const char*> subscripts) {
  Value* v = rt_var_push_ref();
  RefRecord& ref = *rt_var_ref(v);
  ref.ref_kind = rk_local;
  ref.name = rt_var_push_cstr(name);
  for (const char* s : subscripts) ref.subscripts[ref.count++] = rt_var_push_cstr(s);
  return v;
}

// A string that is spelled exactly like a canonic number names the same node as the number. X(1/2)
// and X(".5") are one node, so "b" replaces "a", while "0.5" is a node of its own. $ORDER gives
// the numbers first and then the strings: .5, 1, "0.5". A numeric literal is reduced before it is
// used, so Y(1.0) is Y(1), though Y("1.0") is not.
TEST_F(InterpVarsTest, SubscriptsNameNodesByTheirCanonicForm) {
  run_steps({
      {"S x(1)=1,x(1,5)=2,x(2)=3 W $O(x(1)),\"/\",$D(x(1)),\"/\",$D(x(3))", "2/11/0"},
      {"S X(\"1\")=1 W $D(X(1)),$D(X(\"01\"))", "10"},
      {"S X(1/2)=\"a\",X(\".5\")=\"b\",X(\"0.5\")=\"c\" W X(1/2),X(\".5\"),X(\"0.5\")", "bbc"},
      {"W $O(X(\"\")),\"|\",$O(X(.5)),\"|\",$O(X(1)),\"|\",$O(X(\"0.5\"))", ".5|1|0.5|"},
      {"K Y S Y(\"+1\")=1,Y(\"1.0\")=2,Y(\"01\")=3,Y(1)=4 W $O(Y(\"\")),\"|\",$D(Y(\"1\")),$D(Y(1.0))", "1|11"},
  });
}

TEST_F(InterpVarsTest, OrderQueryAndDataWalkTheTree) {
  // All steps below read this one tree and change nothing. x itself has no value, so $DATA gives
  // 10 for it and the backward $QUERY from x(1) ends with an empty result. The last row runs
  // together 10, 11, 1, 1, 0 and 0.
  screen("K x S x(1)=1,x(1,5)=2,x(2)=3,x(\"a\")=4");
  run_steps({
      {"W $O(x(\"\")),\"|\",$O(x(2)),\"|\",$O(x(\"a\")),\"|\",$O(x(\"\"),-1),\"|\",$O(x(1),-1)", "1|a||a|"},
      {"W $O(x(1,\"\")),\"|\",$O(x(1,5)),\"|\",$ZP(x(2)),\"|\",$ZP(x(1))", "5||1|"},
      {"W $Q(x),\"|\",$Q(x(1)),\"|\",$Q(x(1,5)),\"|\",$Q(x(\"a\"))", "x(1)|x(1,5)|x(2)|"},
      {"W $Q(x(2),-1),\"|\",$Q(x(1),-1),\"|\",$Q(x(\"\"),-1)", "x(1,5)||x(\"a\")"},
      {"W $D(x),$D(x(1)),$D(x(1,5)),$D(x(2)),$D(x(9)),$D(x(1,5,1))", "10111100"},
  });
  // Only 1 and -1 are used as directions above; a 2 is an error, not a forward walk. failure_in
  // leaves out the number after the module's name, which failure includes.
  EXPECT_EQ(failure_in("W $O(x(1),2)"), "FUNCTION ,ZFUNCTION, kvr_local");
}

// KILL takes the node with all below it, KVALUE only the value and KSUBSCRIPTS only what is below.
// A node left with neither value nor descendants disappears, and so does an emptied parent: after
// KV x(1) both $DATA are 0. In the forms with parentheses the names listed are the ones spared, so
// KV (a) leaves a at 11 and b at 10.
TEST_F(InterpVarsTest, KillFormsRemoveWhatTheyName) {
  run_steps({
      {"K a S a(1)=1,a(1,2)=2,a(2)=3 K a(1) W $D(a(1)),$D(a(1,2)),$O(a(\"\")),$O(a(2))", "002"},
      {"K x S x(1)=1,x(1,2)=2 KV x(1) W $D(x(1)),\"|\",x(1,2)", "10|2"},
      {"K x S x(1)=1 KV x(1) W $D(x(1)),$D(x)", "00"},
      {"K x S x(1)=1,x(1,2)=2 KS x(1) W $D(x(1)),$D(x(1,2)),x(1)", "101"},
      {"K  S a=1,b=2,c(1)=3 K (a,c) W $D(a),$D(b),$D(c)", "1010"},
      {"K  S a=1,a(1)=1,b=2,b(1)=2 KV (a) W $D(a),$D(b)", "1110"},
      {"K  S a=1,a(1)=1,b=2,b(1)=2 KS (b) W $D(a),$D(b)", "111"},
      {"K  S a=1,a(1)=1,b=2 KV  W $D(a),$D(b)", "100"},
      {"K  S a=1,a(1)=1,b(1)=2 KS  W $D(a),$D(b)", "10"},
      {"S a=1,b(1)=2 K  W $D(a),$D(b)", "00"},
  });
}

// $NAME quotes a subscript unless it is a canonic number, so "1" loses its quotes and "01" keeps
// them. Its second argument limits the subscripts shown: 0 leaves the bare name, and 7 on a single
// subscript shows that one. $INCREMENT starts an undefined variable at 0 and uses the leading
// number of a string: 6 plus "-2.5x" is 3.5.
TEST_F(InterpVarsTest, GetNameAndIncrement) {
  run_steps({
      {"K a,b W $G(a),\"|\",$G(a,\"d\"),\"|\",$G(a(1),2*3)", "|d|6"},
      {"W $NA(x(1,\"a\",2)),\"|\",$NA(x(\"01\",\"1\",1.50)),\"|\",$NA(x(\"q\"\"t\"))",
       "x(1,\"a\",2)|x(\"01\",1,1.5)|x(\"q\"\"t\")"},
      {"W $NA(x(1,2,3),2),\"|\",$NA(x(1),0),\"|\",$NA(x(1),7),\"|\",$NA(^G(1)),\"|\",$NA(^$J(1))",
       "x(1,2)|x|x(1)|^G(1)|^$J(1)"},
      {"K n W $I(n),\"|\",$I(n,5),\"|\",$I(n,\"-2.5x\"),\"|\",n", "1|6|3.5|3.5"},
      {"K n S n(\"a\")=\"7z\" W $I(n(\"a\")),\"|\",$I(n(1),-1)", "8|-1"},
  });
  EXPECT_EQ(failure_in("K a W $G(a,b)"), "UNDEFINED ,M6, kvr_local");
  // A count above the number of subscripts is accepted, but a negative one is an error.
  EXPECT_EQ(failure("W $NA(x(1),-1)"), "FUNCTION ,ZFUNCTION, kvr_f_utils*410");
  EXPECT_EQ(failure_in("K u W u"), "UNDEFINED ,M6, kvr_local");
}

// Compiled code fetches the default as any argument; op 85 itself fetches a reference
// given as the default only when the variable has no value.
TEST_F(InterpVarsTest, GetFetchesTheDefaultOnlyWhenUndefined) {
  // Both operands are pushed as references, not as values, so op 85 decides whether b is read at
  // all. The same tape runs three times, and only the variables change between the runs.
  const test::Bytes get = cat({counted(229, "a"), counted(229, "b"), op({85, 4})});
  screen("K a,b");
  EXPECT_EQ(run_tape(get).error, "UNDEFINED");
  screen("S a=1");
  EXPECT_EQ(run_tape(get).written, "\"1\"") << "b is undefined and not read";
  screen("K a S b=2");
  EXPECT_EQ(run_tape(get).written, "\"2\"");
}

// The target receives a value only if the node has one. x(1) gives 11 and puts 7 in t. x(9) does
// not exist and x has only descendants, so in the second step t stays undefined both times.
TEST_F(InterpVarsTest, DataWithATargetCopiesTheValue) {
  run_steps({
      {"K x,t S x(1)=7,x(1,1)=0 W $D(x(1),t),\"|\",t", "11|7"},
      {"K t W $D(x(9),t),$D(t),\"|\",$D(x,t),$D(t)", "00|100"},
  });
}

// NEW, exclusive NEW, argumentless NEW and ZNEW at a level entered here; what the level
// did is undone when it is left.
TEST_F(InterpVarsTest, NewFormsAreUndoneWhenTheLevelEnds) {
  // The levels below share these variables and run in order. What a level does to a variable it
  // did not make new stays, so A goes from 1 to 5 in the second level and to 7 in the fourth, and
  // the later rows expect that 7.
  screen("K  S A=1,C=0,Z(1)=1,Z(1,1)=2");
  // NEW hides a variable, so it starts undefined, while ZNEW starts with a copy: Z(1) and Z(1,1)
  // can be read at once, and their change or kill does not reach the caller. Two NEWs of A in one
  // level are both undone by the one pop. An argumentless NEW hides all names, so $ORDER finds Q
  // as the only one until R and S are added.
  const struct {
    std::vector<Step> in_level;
    Step after;
  } levels[] = {
      {{{"N A W $D(A) S A=2 W A N A W $D(A)", "020"}}, {"W A", "1"}},
      // Names other than A are the level's own; A is the caller's.
      {{{"N (A) S A=5,B=6 K C W A,B,$D(C)", "560"}}, {"W A,$D(B),C", "500"}},
      {{{"ZNEW Z W Z(1),Z(1,1) S Z(1)=9 K Z(1,1) W Z(1),$D(Z(1,1))", "1290"}}, {"W Z(1),Z(1,1)", "12"}},
      {{{"ZNEW (A) S A=7,C=9,Z(1)=8 W C,Z(1,1)", "92"}}, {"W A,C,Z(1)", "701"}},
      {{{"ZNEW  K  W $D(A),$D(C),$D(Z)", "000"}}, {"W A,C,Z(1,1)", "702"}},
      {{{"N  S Q=1 W $O(A),\"|\",$O(Q),\"|\",$D(A)", "Q||0"}, {"N R=3,S=4 W R+S,$O(Q)", "7R"}},
       {"W $D(Q),$D(R),A", "007"}},
  };
  for (const auto& level : levels) {
    // The push makes the level that NEW belongs to. The check must come after the pop, since
    // before it the line would still see the level's own variables.
    rt_func_stack_push();
    run_steps(level.in_level);
    rt_func_stack_pop();
    SCOPED_TRACE(level.after.line);
    EXPECT_EQ(screen(level.after.line), level.after.shown);
  }
}

// The marker forms of KILL and NEW, as hand-made tapes: the compiler writes none today.
TEST_F(InterpVarsTest, MarkedKillAndNewListsCheckTheirMarkers) {
  screen("K  S a=1,b=2,c=3");
  // In the tape form a KILL list opens with 142, has 146 after the name and is carried out by 143.
  // The NEW list below uses 150, 154 and 151 in the same places, with a 154 after each of its two
  // names.
  EXPECT_EQ(run_tape(cat({op({142}), counted(229, "a"), op({146, 143})})).error, "");
  EXPECT_EQ(screen("W $D(a),b"), "02");
  // A level of its own lets the pop bring b and c back, which proves that they were hidden and not
  // killed.
  rt_func_stack_push();
  EXPECT_EQ(run_tape(cat({op({150}), counted(229, "b"), op({154}), counted(229, "c"), op({154, 151})})).error, "");
  EXPECT_EQ(screen("W $D(b),$D(c)"), "00");
  rt_func_stack_pop();
  EXPECT_EQ(screen("W b,c"), "23");

  // Each tape departs from the well-formed lists above: a marker is absent or belongs to the other
  // command, or a plain string stands where a reference is needed. The string "b" spells the name
  // of an existing variable and is still refused.
  const struct {
    const char* what;
    test::Bytes code;
  } broken[] = {
      {"KILL without its end marker", cat({op({142}), counted(229, "b"), op({143})})},
      {"KILL with the NEW end marker", cat({op({142}), counted(229, "b"), op({154, 143})})},
      {"NEW list without its start", cat({counted(229, "b"), op({154, 146, 151})})},
      {"NEW of something no name", cat({op({150}), str("b"), op({154, 151})})},
      {"exclusive KILL of a value", cat({str("b"), op({144, 1})})},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(run_tape(b.code).error, "BYTECODE");
  }
  // b and c keep their values, so the markers are checked before the operation changes a variable.
  EXPECT_EQ(screen("W b,c"), "23") << "nothing was killed or hidden";
}

TEST_F(InterpVarsTest, ListingShowsEveryVisibleNode) {
  // b is set before a on purpose, because the listing follows the order of names and not of
  // creation. Strings are shown in quotes, with a quote inside them not doubled, and numbers are
  // shown bare.
  screen("K  S b(1)=\"x\"\"y\",b(2)=2.5,a=1,a(\"k\")=-3");
  // The dots leave the line unfinished, so the listing has to begin on a new one.
  EXPECT_EQ(screen("W \"..\" W "), "..\na=1\na(\"k\")=-3\nb(1)=\"x\"y\"\nb(2)=2.5\n");
  EXPECT_EQ(screen("ZW "), "a=1\na(\"k\")=-3\nb(1)=\"x\"y\"\nb(2)=2.5\n");
}

// The interpreter gets as far as the variables' layers: globals find no database
// without an instance, structured variables check their subscripts.
TEST_F(InterpVarsTest, GlobalsAndStructuredVariablesReachTheirLayers) {
  // All rows raise the same error, so the number after kvr_global is what tells which operation
  // was reached. A change that moves those places has to be followed here.
  const struct {
    const char* line;
    const char* place;
  } globals[] = {
      {"W ^G(1)", "kvr_global*90"},           {"S ^G(1)=1", "kvr_global*184"},
      {"W $O(^G(\"\"))", "kvr_global*538"},  {"W $D(^|\"X\"|G)", "kvr_global*446"},
      {"W $I(^G)", "kvr_global*794"},         {"W $G(^G(1))", "kvr_global*323"},
  };
  for (const auto& g : globals) {
    SCOPED_TRACE(g.line);
    EXPECT_EQ(failure(g.line), std::string("NAMESPACE ,M26, ") + g.place);
  }
  EXPECT_EQ(failure_in("K ^G"), "NAMESPACE ,M26, db_gbl_tree_del");
  EXPECT_EQ(failure("W $D(^$J(1,2))"), "SSVNSUBSCRIPT ,M38, kvr_ssvn*303");
}

// ---- the dispatchers called directly --------------------------------------------------

using Dispatch = std::function<void(const Value*)>;

// One operation of the dispatch with the errors it must give. The texts hold the error, the
// $ECODE, the module and the place, so a case also shows whether the dispatcher itself or a layer
// below it refused.
struct DispatcherCase {
  const char* name;
  Dispatch call;
  const char* number;  // what a typed number raises
  const char* ssvn;    // what an unknown structured variable raises
};

// The lambdas keep the pointer to the pushed 1, so the cases must be used while that value is on
// the stack. Set bit, increment, KVALUE and KSUBSCRIPTS refuse a structured variable in the
// dispatcher; the other six pass it on to kvr_ssvn, which raises the error.
std::vector<DispatcherCase> dispatchers() {
  const Value* one = rt_var_push_int(1);
  return {
      {"data", [](const Value* r) { kvr_runtime_util_data(r); }, "FUNCTION ,ZFUNCTION, kvr_runtime_util*3785",
       "FUNCTION ,ZFUNCTION, kvr_ssvn*357"},
      {"order", [](const Value* r) { kvr_runtime_util_order(r, nullptr); },
       "FUNCTION ,ZFUNCTION, kvr_runtime_util*3829", "FUNCTION ,ZFUNCTION, kvr_ssvn*697"},
      {"query", [](const Value* r) { kvr_runtime_util_query(r, nullptr); },
       "FUNCTION ,ZFUNCTION, kvr_runtime_util*3873", "FUNCTION ,ZFUNCTION, kvr_ssvn*1071"},
      {"get defined", [](const Value* r) { kvr_runtime_util_get_defined(r, false); },
       "FUNCTION ,ZFUNCTION, kvr_runtime_util*3917", "FUNCTION ,ZFUNCTION, kvr_ssvn*1200"},
      {"set bit", [one](const Value* r) { kvr_runtime_util_set_bit(r, one, one); },
       "COMMAND ,ZCOMMAND, kvr_runtime_util*4020", "COMMAND ,ZCOMMAND, kvr_runtime_util*4051"},
      {"set", [one](const Value* r) { kvr_runtime_util_set(r, one); }, "COMMAND ,ZCOMMAND, kvr_runtime_util*4075",
       "COMMAND ,M29, kvr_ssvn*1546"},
      {"increment", [](const Value* r) { kvr_runtime_util_increment(r, nullptr); },
       "FUNCTION ,ZFUNCTION, kvr_runtime_util*4122", "FUNCTION ,ZFUNCTION, kvr_runtime_util*4143"},
      {"kill", [](const Value* r) { kvr_runtime_util_kill(r); }, "COMMAND ,ZCOMMAND, kvr_runtime_util*4168",
       "COMMAND ,M29, kvr_ssvn*1488"},
      {"kvalue", [](const Value* r) { kvr_runtime_util_kvalue(r); }, "COMMAND ,ZCOMMAND, kvr_runtime_util*4215",
       "COMMAND ,ZCOMMAND, kvr_runtime_util*4238"},
      {"ksubscripts", [](const Value* r) { kvr_runtime_util_ksubscripts(r); },
       "COMMAND ,ZCOMMAND, kvr_runtime_util*4262", "COMMAND ,ZCOMMAND, kvr_runtime_util*4285"},
  };
}

// A Value that is no reference would leave the interpreter's stack short of a result:
// it is refused, as are typed numbers with the operation's own error.
TEST_F(InterpVarsTest, DispatchersRefuseWhatIsNoReference) {
  // Three records, each wrong in one way: a structured variable with an unknown name, a reference
  // of a kind that does not exist, and a naked reference that has not been resolved.
  Value* ssvn = local_ref("FOO", {"1"});
  rt_var_ref(ssvn)->ref_kind = rk_ssvn;
  Value* unknown = local_ref("x", {});
  rt_var_ref(unknown)->ref_kind = 7;
  Value* naked = local_ref("", {"1"});
  rt_var_ref(naked)->header = static_cast<uint16_t>(vk_naked_ref);
  for (const DispatcherCase& d : dispatchers()) {
    SCOPED_TRACE(d.name);
    // The string, the naked reference and the unknown kind end in one shared check, hence the same
    // place for each operation. A number is caught earlier, with an error that depends on the
    // operation.
    EXPECT_EQ(test::raised([&] { d.call(rt_var_push_cstr("x")); }), "BYTECODE ,ZBYTECODE, kvr_runtime_util*1021");
    EXPECT_EQ(test::raised([&] { d.call(naked); }), "BYTECODE ,ZBYTECODE, kvr_runtime_util*1021");
    EXPECT_EQ(test::raised([&] { d.call(unknown); }), "BYTECODE ,ZBYTECODE, kvr_runtime_util*1021");
    EXPECT_EQ(test::raised([&] { d.call(rt_var_push_double(2.5)); }), d.number);
    EXPECT_EQ(test::raised([&] { d.call(ssvn); }), d.ssvn);
  }
  // Resolving has no error of its own for a number, so here even a number ends in the shared
  // check.
  EXPECT_EQ(test::raised([] { kvr_runtime_util_resolve_naked(rt_var_push_int(3)); }),
            "BYTECODE ,ZBYTECODE, kvr_runtime_util*1021");
  const Value* s = rt_var_push_cstr("text");
  // The comparison is of pointers: the very Value passed in comes back, not an equal copy.
  EXPECT_EQ(kvr_runtime_util_get(s), s) << "a value is its own operand";
}

TEST_F(InterpVarsTest, SetBitChecksThePositionBeforeTheLayer) {
  // Positions run from 1 to 262104. 0 and "-3" are refused at the lower check and 262105 at the
  // upper one, which is why the places differ. A position given as a string is converted first.
  const struct {
    const Value* position;
    const char* raised;
  } cases[] = {
      {rt_var_push_int(0), "RANGE ,ZRANGE, kvr_runtime_util*4026"},
      {rt_var_push_cstr("-3"), "RANGE ,ZRANGE, kvr_runtime_util*4026"},
      {rt_var_push_int(262105), "RANGE ,ZRANGE, kvr_runtime_util*4030"},
      {rt_var_push_int(262104), "no error"},
      {rt_var_push_cstr("1"), "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::show(c.position));
    Value* ref = local_ref("b", {});
    EXPECT_EQ(test::raised([&] { kvr_runtime_util_set_bit(ref, c.position, rt_var_push_int(1)); }), c.raised);
  }
  // The two positions in range were set, in the local's layer.
  const Value* bits = kvr_runtime_util_get(local_ref("b", {}));
  // The count shows that the refused positions set nothing. The search for a 1 from position 2
  // passes the bit at 1 and finds the other at the upper limit.
  EXPECT_EQ(test::show(rt_func_bit_count(bits, rt_var_push_int(1))), "i:2");
  EXPECT_EQ(test::show(rt_func_bit_find(bits, rt_var_push_int(1), rt_var_push_int(2), nullptr)), "i:262104");
}

// Canonicalisation changes the caller's record: canonic strings become numbers, every
// other string stays a string, also when the operation then fails.
TEST_F(InterpVarsTest, DispatchCanonicalisesTheRecordInPlace) {
  // Only the exact canonic spelling turns into a number: "12", "-.5" and ".5" do. A leading zero,
  // a trailing ".0", a plus sign or an exponent keeps the string, even though "1E2" has a numeric
  // value.
  Value* v = local_ref("k", {"12", "012", "12.0", "+12", "-.5", "1E2", ".5", "-0.5"});
  kvr_runtime_util_set(v, rt_var_push_int(1));
  const char* expected[] = {"i:12", "s:012", "s:12.0", "s:+12", "d:-.5", "s:1E2", "d:.5", "s:-0.5"};
  const RefRecord& ref = *rt_var_ref(v);
  ASSERT_EQ(ref.count, 8);
  for (int i = 0; i < ref.count; ++i) EXPECT_EQ(test::show(ref.subscripts[i]), expected[i]) << i;
  // The node is found again with -1/2 and 1/2 in place of "-.5" and ".5", so the stored subscripts
  // equal computed numbers. The 0 behind the value says that nothing else was made under k(12).
  EXPECT_EQ(screen("W k(12,\"012\",\"12.0\",\"+12\",-1/2,\"1E2\",1/2,\"-0.5\"),$D(k(12,12))"), "10");

  Value* global = local_ref("G", {"7"});
  rt_var_ref(global)->ref_kind = rk_global;
  // The error is dropped here, since only the state of the record after the failure matters.
  test::raised([&] { kvr_runtime_util_kill(global); });
  EXPECT_EQ(test::show(rt_var_ref(global)->subscripts[0]), "i:7") << "changed although the kill failed";
}

}  // namespace
}  // namespace kovra
