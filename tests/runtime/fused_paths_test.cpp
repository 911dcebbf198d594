// The fused instructions against the general code they stand for, through the real
// engine on real global trees: each line is run as written, which compiles to a fused
// instruction, and again in a form that compiles to none (the direction, the empty
// string or the constant held in a variable), in direct mode and in a stored routine.
// Both must leave the screen the table gives: the values, the naked indicator, $TEST,
// or the error with its $ECODE item and place. The fused form must really be fused.
#include <set>
#include <string>
#include <vector>

#include "engine/core/kvr_opcodes.h"
#include "engine/runtime/interp/kvr_bytecode_check.h"
#include "engine/runtime/interp/kvr_routine_loader.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_name_context.h"
#include "tests/runtime/global_fixture.h"
#include "tests/support/memory_routine_store.h"
#include "tests/support/routine_object_builder.h"

namespace kovra {
namespace {

struct FusedPathsTest : test::GlobalTest {
  void SetUp() override {
    GlobalTest::SetUp();
    dynmem_local_area_open();
  }
  void TearDown() override {
    test::memory_routine_store().clear();
    GlobalTest::TearDown();
  }

  // The main codes of the line compiled last, those of the operands of built-ins
  // called with them included.
  std::set<int> codes() const {
    std::set<int> found;
    walk(parser->line.data, parser->line.data + parser->line.length, -1, found);
    return found;
  }
  // `count` instructions from `p` (every one to `end` when negative), into `found`.
  static void walk(const uint8_t* p, const uint8_t* end, int count, std::set<int>& found) {
    for (; p < end && count != 0; --count) {
      found.insert(*p);
      const std::size_t size = kvr_bytecode_instruction_size(p, end);
      if (size == 0) return;
      if (*p == kvr_op_byte(Opcode::op_call_operands) || *p == kvr_op_byte(Opcode::op_set_local_call_operands))
        walk(p + 2, p + size, kvr_opcode_call_arguments(p[1]), found);
      p += size;
    }
  }

  // What the line leaves on the screen, then its error: kind, $ECODE item, place.
  std::string outcome(const std::string& line) {
    device.output.clear();
    rt_error_clear();
    const test::Outcome o = run(line);
    if (o.error.empty()) return device.output;
    return device.output + o.error + " " + rt_error_state().ecode_item + " " + rt_error_state().place;
  }

  // The line run in direct mode and from a stored routine, after the set-up line each
  // time: both outcomes, joined (the routine's place names the routine).
  std::string both_ways(const std::string& setup, const std::string& line) {
    screen(setup);
    std::string result = outcome(line) + " / ";
    const ProcessContext& context = rt_name_utils_context();
    const std::string nspace(context.namespace_name, context.namespace_length);
    test::memory_routine_store().put(nspace, "FUSED", test::build_routine_object({"T " + line, " Q"}, "FUSED"));
    screen(setup);
    return result + outcome("D T^FUSED");
  }
};

struct Case {
  const char* setup;    // run first, each time
  const char* fused;    // compiles to the fused instruction
  Opcode op;            // that instruction
  const char* general;  // the same meaning, compiled to none
  const char* shown;    // the screen, or the error, of both in direct mode
};

// ^B: 1, 2, 10, "x" and "x" below it, "y"; a: the same as a local array; d=1, b=-1,
// e="", o=1 for the general forms.
constexpr const char* kWalkTree =
    "K ^B,^E K  S (^B(1),^B(2),^B(10),^B(\"x\"),^B(\"x\",\"y\"),^B(\"x\",3),^B(\"y\"))=\"v\",d=1,b=-1,e=\"\",o=1 "
    "M a=^B";

const std::vector<Case> kOrderCases = {
    // Walks of a global forwards and backwards, the naked indicator after them.
    {kWalkTree, "S k=\"\" F  S k=$O(^B(k)) Q:k=\"\"  W k,\";\"", Opcode::op_order_global_site,
     "S k=e F  S k=$O(^B(k),d) Q:k=e  W k,\";\"", "1;2;10;x;y;"},
    {kWalkTree, "S k=\"\" F  S k=$O(^B(k),-1) Q:k=\"\"  W k,\";\"", Opcode::op_order_global_site,
     "S k=e F  S k=$O(^B(k),b) Q:k=e  W k,\";\"", "y;x;10;2;1;"},
    {kWalkTree, "S k=\"\" F  S k=$O(^B(k),1) Q:k=\"\"  W k,\";\"", Opcode::op_order_global_site,
     "S k=e F  S k=$O(^B(k),d) Q:k=e  W k,\";\"", "1;2;10;x;y;"},
    {kWalkTree, "S k=\"\" F  S k=$O(^B(k)) W $R,\"=\",^(1),\";\" Q:k=\"\"", Opcode::op_order_global_site,
     "S k=e F  S k=$O(^B(k),d) W $R,\"=\",^(1),\";\" Q:k=e",
     "^B(1)=v;^B(2)=v;^B(10)=v;^B(\"x\")=v;^B(\"y\")=v;^B(\"y\")=v;"},
    // Subscripts before the last, as constants and as expressions.
    {kWalkTree, "S k=\"\" F  S k=$O(^B(\"x\",k)) Q:k=\"\"  W k,\";\"", Opcode::op_order_global_site,
     "S k=e F  S k=$O(^B(\"x\",k),d) Q:k=e  W k,\";\"", "3;y;"},
    {kWalkTree, "S j=\"w\",k=\"\" F  S k=$O(^B($C($A(j)+1),k),-1) Q:k=\"\"  W k,\";\"",
     Opcode::op_order_global_site, "S j=\"w\",k=e F  S k=$O(^B($C($A(j)+1),k),b) Q:k=e  W k,\";\"", "y;3;"},
    // Numbers held as numbers or as strings, canonic or not; the last key; no such global.
    {kWalkTree, "F k=1,\"1\",1.5,\"01\",\"1.0\",10,\"y\",-1 W $O(^B(k)),\";\"", Opcode::op_order_global_site,
     "F k=1,\"1\",1.5,\"01\",\"1.0\",10,\"y\",-1 W $O(^B(k),d),\";\"", "2;2;2;x;x;x;;1;"},
    {kWalkTree, "S k=2 W $O(^E(k)),\"|\",$O(^E(k),-1),\"|\",$R", Opcode::op_order_global_site,
     "S k=2 W $O(^E(k),d),\"|\",$O(^E(k),b),\"|\",$R", "||^E(2)"},
    // The local undefined, the walk's errors.
    {kWalkTree, "K k W $O(^B(k))", Opcode::op_order_global_site, "K k W $O(^B(k),d)",
     "UNDEFINED ,M6, kvr_local*1151"},
    {kWalkTree, "S k=\"\" W $O(^B(k,1))", Opcode::op_nop, "S k=\"\" W $O(^B(k,1),d)",
     "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*109"},
    {kWalkTree, "S k=\"\" W $O(^B(\"\",k))", Opcode::op_order_global_site, "S k=\"\" W $O(^B(\"\",k),d)",
     "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*109"},
    // A local array, and a local that is both the array and the subscript.
    {kWalkTree, "S k=\"\" F  S k=$O(a(k)) Q:k=\"\"  W k,\";\"", Opcode::op_order_local_site,
     "S k=e F  S k=$O(a(k),d) Q:k=e  W k,\";\"", "1;2;10;x;y;"},
    {kWalkTree, "S k=\"\" F  S k=$O(a(\"x\",k),-1) Q:k=\"\"  W k,\";\"", Opcode::op_order_local_site,
     "S k=e F  S k=$O(a(\"x\",k),b) Q:k=e  W k,\";\"", "y;3;"},
    {kWalkTree, "S k=1.5,k(2)=1,k(3)=1 W $O(k(k)),$O(k(k),-1),\"|\",$O(z(k))", Opcode::op_order_local_site,
     "S k=1.5,k(2)=1,k(3)=1 W $O(k(k),d),$O(k(k),b),\"|\",$O(z(k),d)", "2|"},
    {kWalkTree, "K k W $O(a(k))", Opcode::op_order_local_site, "K k W $O(a(k),d)", "UNDEFINED ,M6, kvr_local*1151"},
    // The answer SET into another local, and a walk with $TEST set before it.
    {kWalkTree, "S k=2,m=$O(^B(k)) W m,k", Opcode::op_order_global_site, "S k=2,m=$O(^B(k),d) W m,k", "102"},
    {kWalkTree, "I 1 S k=\"\" F  S k=$O(^B(k)) Q:k=\"\"  W $T", Opcode::op_order_global_site,
     "I 1 S k=e F  S k=$O(^B(k),d) Q:k=e  W $T", "11111"},
};

// x="" and x'="": numbers never equal the empty string, whatever their text.
const std::vector<Case> kEmptyCases = {
    {"K  S e=\"\"", "F x=\"0\",0,\"\",\"a\",-0,0.0,\" \",$E(\"a\",2) W x=\"\",x'=\"\",\";\"",
     Opcode::op_local_equal_empty, "F x=\"0\",0,\"\",\"a\",-0,0.0,\" \",$E(\"a\",2) W x=e,x'=e,\";\"",
     "01;01;10;01;01;01;01;10;"},
    {"K  S e=\"\"", "F x=\"0\",0,\"\",1 Q:x=\"\"  W x,\";\"", Opcode::op_local_equal_empty,
     "F x=\"0\",0,\"\",1 Q:x=e  W x,\";\"", "0;0;"},
    {"K  S e=\"\",k=5", "W 1+k=\"\",$P(\"a,,b\",\",\",2)=\"\",$E(k)'=\"\",(k)'=\"\"", Opcode::op_equal_empty,
     "W 1+k=e,$P(\"a,,b\",\",\",2)=e,$E(k)'=e,(k)'=e", "0111"},
    {"K  S e=\"\",x=\"\"", "I x=\"\" W $T I x'=\"\" W 1", Opcode::op_local_not_equal_empty,
     "I x=e W $T I x'=e W 1", "1"},
    {"K  S e=\"\"", "W x=\"\"", Opcode::op_local_equal_empty, "W x=e", "UNDEFINED ,M6, kvr_local*1151"},
};

// SET x=x+c: in place while x holds an int32 that stays one, else by the general sum.
const std::vector<Case> kIncrementCases = {
    {"K  S o=1", "F n=5,\"abc\",\"3\",1.5,-1,2147483647,\"\" S n=n+1 W n,\";\"", Opcode::op_set_local_add_int,
     "F n=5,\"abc\",\"3\",1.5,-1,2147483647,\"\" S n=n+o W n,\";\"", "6;1;4;2.5;0;2147483648;1;"},
    {"K  S o=1,n=2147483646", "F i=1:1:3 S n=n+1 W n,\";\"", Opcode::op_set_local_add_int,
     "F i=1:1:3 S n=n+o W n,\";\"", "2147483647;2147483648;2147483649;"},
    {"K  S o=1,n=0", "F i=1:1:3 S n=n+1 W n K:i=2 n", Opcode::op_set_local_add_int, "F i=1:1:3 S n=n+o W n K:i=2 n",
     "12UNDEFINED ,M6, kvr_local*1151"},
    {"K  S o=1,n=1", "S n=n+1 X \"N n S n=5,n=n+1 W n\" S n=n+1 W n", Opcode::op_set_local_add_int,
     "S n=n+o X \"N n S n=5,n=n+o W n\" S n=n+o W n", "63"},
    {"K  S o=1", "F n=1:1:3 S n=n+1 W n", Opcode::op_set_local_add_int, "F n=1:1:3 S n=n+o W n", "24"},
    {"K  S o=1", "S n=n+0", Opcode::op_set_local_add_int, "S n=n+o", "UNDEFINED ,M6, kvr_local*1151"},
    {"K  S o=1,m=1", "S n=m+1 W n", Opcode::op_add_int, "S n=m+o W n", "2"},
};

// SET of one local whose value reads locals and constants in place: a value taken from
// the variable being SET, of another length, a number, a NEW'd variable, a variable
// SET in the same command, an undefined one. The general form: the same value inside
// $SELECT, whose jumps keep every read a copy.
const std::vector<Case> kViewCases = {
    {"K  S y=\"ab^cd\"", "S x=$P(y,\"^\",2)_y W x", Opcode::op_local_view_inline, "S x=$S(1:$P(y,\"^\",2)_y) W x",
     "cdab^cd"},
    {"K  S y=\"abc\"", "S y=y_y,y=$E(y,2,4),z=y W y,\"|\",z", Opcode::op_local_view_inline,
     "S y=$S(1:y_y),y=$S(1:$E(y,2,4)),z=$S(1:y) W y,\"|\",z", "bca|bca"},
    {"K  S y=12", "S x=y+1_y,y=$TR(y,\"1\",\"ab\") W x,\"|\",y", Opcode::op_local_view_inline,
     "S x=$S(1:y+1_y),y=$S(1:$TR(y,\"1\",\"ab\")) W x,\"|\",y", "1312|a2"},
    {"K  S y=\"out\"", "X \"N y S y=\"\"in\"\",x=y_$L(y) W x\" W \";\",y", Opcode::op_nop,
     "X \"N y S y=\"\"in\"\",x=$S(1:y_$L(y)) W x\" W \";\",y", "in2;out"},
    {"K  S y=\"a\"", "S x=y_z_y", Opcode::op_local_view_inline, "S x=$S(1:y_z_y)", "UNDEFINED ,M6, kvr_local*1151"},
};

// SET of one global whose value, and then its subscripts, read locals and constants in
// place: the naked indicator and $REFERENCE after them, a value that changes the local
// of a subscript (no read in place then), subscripts that are canonic
// numbers in strings and strings that only look like numbers, values of 1000 bytes and
// of a long value (a SET that its stripe's shared hold refuses and that runs again
// alone), an undefined subscript and an undefined value, and a key too long. The
// general form: the same subscripts and value inside $SELECT.
const std::vector<Case> kGlobalSetViewCases = {
    {"K  K ^G S y=\"ab\",k=2", "S ^G(k,1)=y_k,^G(k+1)=$P(y,\"b\")_$L(y) W ^(3),\"|\",^G(2,1),\"|\",$R",
     Opcode::op_local_view_inline,
     "S ^G($S(1:k),1)=$S(1:y_k),^G($S(1:k+1))=$S(1:$P(y,\"b\")_$L(y)) W ^(3),\"|\",^G(2,1),\"|\",$R",
     "a2|ab2|^G(2,1)"},
    {"K  K ^G S k=\"01\",n=\"1.50\",m=1.5,j=\"12\"",
     "S ^G(k)=k,^G(n)=n,^G(m)=m,^G(j)=j W $D(^G(\"01\")),$D(^G(\"1.50\")),^G(1.5),$D(^G(12)),\"|\",$O(^G(\"\"))",
     Opcode::op_local_view_inline,
     "S ^G($S(1:k))=$S(1:k),^G($S(1:n))=$S(1:n),^G($S(1:m))=$S(1:m),^G($S(1:j))=$S(1:j) "
     "W $D(^G(\"01\")),$D(^G(\"1.50\")),^G(1.5),$D(^G(12)),\"|\",$O(^G(\"\"))",
     "111.51|1.5"},
    {"K  K ^G S v=$J(\"\",1000)_\"e\",w=$J(\"w\",5000),i=7",
     "S ^G(i)=v,^G(i,i)=w W $L(^G(7)),$E(^G(7),1001),$L(^G(7,7)),$E(^G(7,7),5000)", Opcode::op_local_view_inline,
     "S ^G($S(1:i))=$S(1:v),^G($S(1:i),i)=$S(1:w) W $L(^G(7)),$E(^G(7),1001),$L(^G(7,7)),$E(^G(7,7),5000)",
     "1001e5000w"},
    {"K  K ^G S k=1", "S ^G(k)=$I(k) W $O(^G(\"\")),\"|\",k", Opcode::op_nop, "S ^G($S(1:k))=$I(k) W $O(^G(\"\")),\"|\",k",
     "1|2"},
    {"K  K ^G S y=1", "S ^G(z)=y", Opcode::op_local_view_inline, "S ^G($S(1:z))=$S(1:y)",
     "UNDEFINED ,M6, kvr_local*1151"},
    {"K  K ^G S k=1", "S ^G(k)=z", Opcode::op_local_view_inline, "S ^G($S(1:k))=$S(1:z)",
     "UNDEFINED ,M6, kvr_local*1151"},
    {"K  K ^G S y=$J(\"\",200)", "S ^G(y,y,y,y,y,y)=y W \"not here\"", Opcode::op_local_view_inline,
     "S ^G($S(1:y),y,y,y,y,y)=$S(1:y) W \"not here\"", "SUBSCRIPT ,ZSUBSCRIPT, rt_name_utils*149"},
};

// A SET of `count` arguments, each `argument`, then `then`: a line whose SETs' results
// together pass what the StringStack holds, so each SET must free its own.
std::string many_sets(const std::string& argument, int count, const std::string& then) {
  std::string line = "S " + argument;
  for (int i = 1; i < count; ++i) line += "," + argument;
  return line + " " + then;
}
const std::string kManyLargeSets = many_sets("a=$J(y,32767)", 70, "W $L(a)");
const std::string kManyLargeSetsGeneral = many_sets("a=$S(1:$J(y,32767))", 70, "W $L(a)");

// SET of one local to a built-in's result (op_set_local_call; op_set_local_call_operands when its arguments are
// constants and locals, read as its operands): every built-in it takes,
// a store into the very variable the built-in reads, of another length, in a loop and
// under a NEW, a line of SETs whose results together would not fit the StringStack; the
// errors of an undefined argument and of the built-in itself, and the error trapped by
// $ETRAP with the variable left as it was. The general form: the same
// value inside $SELECT, which keeps the result on the stack for a store of its own.
const std::vector<Case> kCallStoreCases = {
    {"K  S y=\"ab^cd^ef\"",
     "S a=$P(y,\"^\"),b=$P(y,\"^\",2),c=$P(y,\"^\",2,3),d=$E(y),e=$E(y,4),f=$E(y,2,4),g=$L(y),h=$L(y,\"^\"),"
     "j=$F(y,\"c\"),k=$F(y,\"e\",7),l=$TR(y,\"^\"),m=$TR(y,\"abc\",\"AB\"),n=$J(g,4),o=$J(g,6,2),p=$RE(y),"
     "q=$A(y),r=$A(y,3),s=y_g W a,b,c,d,e,f,g,h,j,k,l,m,n,o,p,q,r,s",
     Opcode::op_set_local_call_operands,
     "S a=$S(1:$P(y,\"^\")),b=$S(1:$P(y,\"^\",2)),c=$S(1:$P(y,\"^\",2,3)),d=$S(1:$E(y)),e=$S(1:$E(y,4)),"
     "f=$S(1:$E(y,2,4)),g=$S(1:$L(y)),h=$S(1:$L(y,\"^\")),j=$S(1:$F(y,\"c\")),k=$S(1:$F(y,\"e\",7)),"
     "l=$S(1:$TR(y,\"^\")),m=$S(1:$TR(y,\"abc\",\"AB\")),n=$S(1:$J(g,4)),o=$S(1:$J(g,6,2)),p=$S(1:$RE(y)),"
     "q=$S(1:$A(y)),r=$S(1:$A(y,3)),s=$S(1:y_g) W a,b,c,d,e,f,g,h,j,k,l,m,n,o,p,q,r,s",
     "abcdcd^efacb^c8358abcdefAB^d^ef   8  8.00fe^dc^ba9794ab^cd^ef8"},
    {"K  S y=\"a\"", kManyLargeSets.c_str(), Opcode::op_set_local_call_operands, kManyLargeSetsGeneral.c_str(),
     "32767"},
    {"K  S y=\"abc\"", "S y=$E(y,2,9),y=y_y,y=$P(y,\"c\",2),y=$L(y) W y", Opcode::op_set_local_call_operands,
     "S y=$S(1:$E(y,2,9)),y=$S(1:y_y),y=$S(1:$P(y,\"c\",2)),y=$S(1:$L(y)) W y", "1"},
    {"K  S x=\"\"", "F i=9,10,100,-1,2.5 S x=$J(i,5-$L(x)),z=x_i W x,\"|\",z,\";\"", Opcode::op_set_local_call,
     "F i=9,10,100,-1,2.5 S x=$S(1:$J(i,5-$L(x))),z=$S(1:x_i) W x,\"|\",z,\";\"",
     "    9|    99;10|1010;100|100100;-1|-1-1;2.5|2.52.5;"},
    {"K  S y=\"out\"", "X \"N y S y=$E(\"\"inner\"\",1,2),x=y_$L(y) W x\" W \";\",y", Opcode::op_nop,
     "X \"N y S y=$S(1:$E(\"\"inner\"\",1,2)),x=$S(1:y_$L(y)) W x\" W \";\",y", "in2;out"},
    {"K  S x=\"keep\"", "S x=$P(z,\"^\")", Opcode::op_set_local_call_operands, "S x=$S(1:$P(z,\"^\"))",
     "UNDEFINED ,M6, kvr_local*1151"},
    {"K  S x=\"keep\"", "S x=$J(\"\",32767)_$E(x,1+0) W \"not here\"", Opcode::op_set_local_call,
     "S x=$S(1:$J(\"\",32767)_$E(x,1+0)) W \"not here\"", "MAXSTRING ,ZMAXSTRING, rt_oper*104"},
    {"K  S x=\"keep\"", "S x=$J(\"\",32767)_\"a\" W \"not here\"", Opcode::op_set_local_call_operands,
     "S x=$S(1:$J(\"\",32767)_\"a\") W \"not here\"", "MAXSTRING ,ZMAXSTRING, rt_oper*104"},
    {"K  S x=\"keep\"",
     R"(S $ET="W $P($EC,"","",2),"";"",x S $EC=""""" X "S x=$J("""",32767)_""a"" W ""no""" W ";",x)",
     Opcode::op_nop, R"(S $ET="W $P($EC,"","",2),"";"",x S $EC=""""" X "S x=$S(1:$J("""",32767)_""a"") W ""no""" W ";",x)",
     "ZMAXSTRING;keep;keep"},
};

// Built-ins whose arguments are constants and locals read as operands (op_call_operands),
// their results pushed for the code after them or taken as operands of the next call:
// every built-in that way, in a loop that reads and SETs the same variable, numbers as
// operands, calls inside calls to the deepest level and beyond it, the errors of an
// undefined operand and of the built-in, and the error trapped by $ETRAP with the
// variable kept.
const std::vector<Case> kOperandCases = {
    {"K  S y=\"ab^cd^ef\",g=8",
     "S s=$P(y,\"^\")_$P(y,\"^\",2)_$P(y,\"^\",2,3)_$E(y)_$E(y,4)_$E(y,2,4)_$L(y)_$L(y,\"^\")_$F(y,\"c\")_"
     "$F(y,\"e\",7)_$TR(y,\"^\")_$TR(y,\"abc\",\"AB\")_$J(g,4)_$J(g,6,2)_$RE(y)_$A(y)_$A(y,3)_(y_g) W s",
     Opcode::op_call_operands,
     "S s=$S(1:$P(y,\"^\"))_$S(1:$P(y,\"^\",2))_$S(1:$P(y,\"^\",2,3))_$S(1:$E(y))_$S(1:$E(y,4))_"
     "$S(1:$E(y,2,4))_$S(1:$L(y))_$S(1:$L(y,\"^\"))_$S(1:$F(y,\"c\"))_$S(1:$F(y,\"e\",7))_$S(1:$TR(y,\"^\"))_"
     "$S(1:$TR(y,\"abc\",\"AB\"))_$S(1:$J(g,4))_$S(1:$J(g,6,2))_$S(1:$RE(y))_$S(1:$A(y))_$S(1:$A(y,3))_"
     "$S(1:y_g) W s",
     "abcdcd^efacb^c8358abcdefAB^d^ef   8  8.00fe^dc^ba9794ab^cd^ef8"},
    {"K  S x=\"a^b^c^\"", "F i=1:1:3 S x=\"a^b^c^\"_i,s=$P(x,\"^\",4)_$E(x,1,3),x=$E(x,2,9)_x W s,x,\";\"",
     Opcode::op_call_operands,
     "F i=1:1:3 S x=$S(1:\"a^b^c^\"_i),s=$S(1:$P(x,\"^\",4))_$S(1:$E(x,1,3)),x=$S(1:$E(x,2,9))_x W s,x,\";\"",
     "1a^b^b^c^1a^b^c^1;2a^b^b^c^2a^b^c^2;3a^b^b^c^3a^b^c^3;"},
    {"K  S y=\"ab^cd\"", "S s=$E($P(y,\"^\",2),2)_$L($RE($RE($RE(y))))_y,s=$L($RE($RE($RE($RE(s)))))_$L(s)+1 W s",
     Opcode::op_call_operands,
     "S s=$S(1:$E($P(y,\"^\",2),2))_$S(1:$L($RE($RE($RE(y)))))_y,s=$S(1:$L($RE($RE($RE($RE(s))))))_$S(1:$L(s))+1 W s",
     "78"},
    {"K  S y=\"12.50\"", "S x=$P(12.5,\".\",2)_$E(y,2,3.9)_$J(-0.5,5,1)_$L(1E3) W x", Opcode::op_call_operands,
     "S x=$S(1:$P(12.5,\".\",2))_$S(1:$E(y,2,3.9))_$S(1:$J(-0.5,5,1))_$S(1:$L(1E3)) W x", "52. -0.54"},
    {"K  S y=\"a\",x=\"keep\"", "S x=$P(y,z)_y W \"not here\"", Opcode::op_call_operands,
     "S x=$S(1:$P(y,z))_y W \"not here\"", "UNDEFINED ,M6, kvr_local*1151"},
    {"K  S y=\"a\",x=\"keep\"", "S x=$J(y,32767)_$J(y,2)", Opcode::op_call_operands,
     "S x=$S(1:$J(y,32767))_$S(1:$J(y,2))", "MAXSTRING ,ZMAXSTRING, rt_oper*104"},
    {"K  S y=\"a\",x=\"keep\"",
     R"(S $ET="W $P($EC,"","",2),"";"",x S $EC=""""" X "S x=$J(y,32767)_$J(y,2) W ""no""" W ";",x)",
     Opcode::op_nop,
     R"(S $ET="W $P($EC,"","",2),"";"",x S $EC=""""" X "S x=$S(1:$J(y,32767))_$S(1:$J(y,2)) W ""no""" W ";",x)",
     "ZMAXSTRING;keep;keep"},
};

// Runs each case's fused and general lines both ways: the fused line holds its op, the
// general one none of the fused ops, and both leave what the case says.
void expect_agreement(FusedPathsTest& t, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fused);
    t.screen(c.setup);
    t.outcome(c.fused);
    if (c.op != Opcode::op_nop) {
      EXPECT_TRUE(t.codes().contains(kvr_op_byte(c.op))) << "not fused";
    }
    t.screen(c.setup);
    t.outcome(c.general);
    for (const Opcode op : {Opcode::op_order_global_site, Opcode::op_order_local_site, Opcode::op_set_local_add_int,
                            Opcode::op_equal_empty, Opcode::op_not_equal_empty, Opcode::op_local_equal_empty,
                            Opcode::op_local_not_equal_empty, Opcode::op_set_local_call, Opcode::op_call_operands,
                            Opcode::op_set_local_call_operands})
      EXPECT_FALSE(t.codes().contains(kvr_op_byte(op))) << "the general form is fused too: " << int(kvr_op_byte(op));
    const std::string fused = t.both_ways(c.setup, c.fused);
    EXPECT_EQ(fused.substr(0, fused.find(" / ")), c.shown);
    EXPECT_EQ(fused, t.both_ways(c.setup, c.general));
  }
}

TEST_F(FusedPathsTest, OrderFormsAgreeWithTheGeneralCode) { expect_agreement(*this, kOrderCases); }
TEST_F(FusedPathsTest, EmptyStringComparisonsAgreeWithTheGeneralCode) { expect_agreement(*this, kEmptyCases); }
TEST_F(FusedPathsTest, IncrementsAgreeWithTheGeneralCode) { expect_agreement(*this, kIncrementCases); }
TEST_F(FusedPathsTest, ReadsInPlaceAgreeWithTheGeneralCode) { expect_agreement(*this, kViewCases); }
TEST_F(FusedPathsTest, GlobalSetsReadingInPlaceAgreeWithTheGeneralCode) {
  expect_agreement(*this, kGlobalSetViewCases);
}
TEST_F(FusedPathsTest, BuiltinsStoredIntoALocalAgreeWithTheGeneralCode) { expect_agreement(*this, kCallStoreCases); }
TEST_F(FusedPathsTest, BuiltinsWithOperandsAgreeWithTheGeneralCode) { expect_agreement(*this, kOperandCases); }

}  // namespace
}  // namespace kovra
