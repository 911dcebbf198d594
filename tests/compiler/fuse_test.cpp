// The fused instructions as the compiler writes them over the general code: which forms
// fuse, the code of the subscripts before the last kept in front, the flags, the names
// in line in both modes; and the forms that keep their general code.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/compiler/kvr_parser_line.h"
#include "tests/compiler/compile_fixture.h"

namespace kovra {
namespace {

using namespace test;  // the tape pieces

// A name in line: a u16 length, then the bytes.
Bytes name_in_line(const std::string& name) {
  Bytes b = counted(0, name);
  b.erase(b.begin());
  return b;
}
// op_order_local_site (247) or op_order_global_site (248) with its operands.
Bytes order_site(int opcode, int before, int flags, const std::string& array, const std::string& local) {
  Bytes b = counted(opcode, array);
  b.insert(b.begin() + 1, {uint8_t(before), uint8_t(flags)});
  return cat({b, op({0, 0}), name_in_line(local)});
}
// op_set_local_add_int (240): the site slot, the constant, the name.
Bytes add_to_local(const std::string& name, int32_t constant) {
  Bytes b = int_op(240, constant);
  b.insert(b.begin() + 1, {0, 0});
  return cat({b, name_in_line(name)});
}

// A local read in place (op_local_view_inline, 191).
Bytes view(const std::string& name) { return site(191, name); }
// op_set_local_call (34): the built-in's code, the site slot, the name.
Bytes call_into(int builtin, const std::string& name) {
  return cat({op({34, builtin, 0, 0}), name_in_line(name)});
}

// A built-in with its operands (op_call_operands, 68), its result pushed.
Bytes call_with(int builtin, std::initializer_list<Bytes> reads) {
  Bytes b = op({68, builtin});
  for (const Bytes& read : reads) b = cat({b, read});
  return b;
}
// The same SET into a local (op_set_local_call_operands, 108): the site slot, the name.
Bytes call_with_into(int builtin, std::initializer_list<Bytes> reads, const std::string& name) {
  Bytes b = call_with(builtin, reads);
  b[0] = 108;
  return cat({b, op({0, 0}), name_in_line(name)});
}

class FuseTest : public LineCompileTest {
 protected:
  Bytes line(const std::string& source) {
    kvr_parser_init(*context);
    kvr_parser_compile_line_text(text(source), *context);
    return Bytes(context->line.data, context->line.data + context->line.length);
  }
  void expect_tapes(std::initializer_list<std::pair<std::string, Bytes>> cases) {
    for (const auto& [source, expected] : cases) {
      SCOPED_TRACE(source);
      EXPECT_EQ(line(source), cat({expected, op({205})}));
    }
  }
};

TEST_F(FuseTest, OrderOfAReferenceEndingWithALocal) {
  const Bytes write = op({4});
  expect_tapes({
      {"W $O(^B(K))", cat({order_site(248, 0, 0, "B", "K"), write})},
      {"W $O(A(1,K),-1)", cat({one, order_site(247, 1, kOrderBackward, "A", "K"), write})},
      {"W $ORDER(^BB(J+1,\"x\",KEY),1)",
       cat({local("J"), int_op(242, 1), str("x"), order_site(248, 2, 0, "BB", "KEY"), write})},
      {"W $O(^B($O(^C(K)),K))", cat({order_site(248, 0, 0, "C", "K"), order_site(248, 1, 0, "B", "K"), write})},
      // SET of the same local takes the answer; of another, the store follows.
      {"S K=$O(^B(K))", order_site(248, 0, kOrderSetsLocal, "B", "K")},
      {"S K=$O(A(K),-1)", order_site(247, 0, kOrderSetsLocal | kOrderBackward, "A", "K")},
      {"S M=$O(^B(K))", cat({order_site(248, 0, 0, "B", "K"), set_local("M")})},
      {"S K=$O(^B(K))_1", cat({order_site(248, 0, 0, "B", "K"), one, op({14}), set_local("K")})},
      // Any other reference, last subscript or direction keeps the general code.
      {"W $O(^B(K),D)", cat({counted(226, "B"), local("K"), op({35, 1}), local("D"), op({114}), write})},
      {"W $O(^B(K),2)", cat({counted(226, "B"), local("K"), op({35, 1}), two, op({114}), write})},
      {"W $O(^B(K,1))", cat({counted(226, "B"), local("K"), one, op({35, 2, 113}), write})},
      {"W $O(^B(K_1))", cat({counted(226, "B"), local("K"), one, op({14, 35, 1, 113}), write})},
      {"W $O(^(K))", cat({op({159}), local("K"), op({35, 1, 113}), write})},
      {"W $O(^|\"N\"|B(K))", cat({str("N"), counted(227, "B"), local("K"), op({35, 1, 113}), write})},
      {"W $O(K)", cat({ref("K"), op({113}), write})},
      // A $ORDER fused in code given up again (the subscripts of an unknown ^$ name) takes no
      // store, though the value's code ends where that instruction did.
      {"S K=^$FOO($O(^B(K)))_\"1234\"", cat({op({254, 169, 241}), str("1234"), op({14}), set_local("K")})},
  });
}

TEST_F(FuseTest, IncrementsAndEmptyStringComparisons) {
  const Bytes write = op({4});
  expect_tapes({
      {"S N=N+1", add_to_local("N", 1)},
      {"S N=N+2147483647,M=M+0", cat({add_to_local("N", 2147483647), add_to_local("M", 0)})},
      {"S N=M+1", cat({view("M"), int_op(242, 1), set_local("N")})},
      {"S N=N+1+1", cat({view("N"), int_op(242, 1), int_op(242, 1), set_local("N")})},
      {"S N=N-1", cat({view("N"), int_op(243, 1), set_local("N")})},
      {"W X=\"\",X'=\"\"", cat({site(251, "X"), write, site(252, "X"), write})},
      {"W 1=\"\",(X_1)'=\"\",X=\"a\"",
       cat({one, op({249}), write, local("X"), one, op({14, 250}), write, local("X"), str("a"), op({29}), write})},
      {"W X]\"\",\"\"=X", cat({local("X"), str(""), op({38}), write, str(""), local("X"), op({29}), write})},
  });
}

// The value of a SET of one local reads its locals and its constants in line in place
// while none of its instructions can change a variable; else every read is a copy.
TEST_F(FuseTest, SetValuesReadInPlace) {
  expect_tapes({
      {"S X=Y", cat({view("Y"), set_local("X")})},
      // A built-in whose arguments are all such reads takes them as operands, its result
      // SET, or pushed for the code after it; any other argument keeps them on the stack.
      {"S X=Y_\"a\"", call_with_into(14, {view("Y"), in_place(str("a"))}, "X")},
      {"S X=$P(Y,\"^\",2),Z=$TR(Y,\"a\")",
       cat({call_with_into(100, {view("Y"), in_place(str("^")), in_place(two)}, "X"),
            call_with_into(51, {view("Y"), in_place(str("a"))}, "Z")})},
      // Calls so are operands of the next, kMaxOperandCallDepth levels deep at most.
      {"S X=$P(Y,\"^\",2)_$E(Y,1,2)",
       call_with_into(14,
                      {call_with(100, {view("Y"), in_place(str("^")), in_place(two)}),
                       call_with(59, {view("Y"), in_place(one), in_place(two)})},
                      "X")},
      {"S X=$L($RE($RE($RE($RE(Y)))))",
       cat({call_with(54, {call_with(54, {call_with(54, {call_with(54, {view("Y")})})})}), call_into(55, "X")})},
      {"S X=$E(Y,N+1)_$L(Y)",
       cat({view("Y"), view("N"), int_op(242, 1), op({58}), call_with(55, {view("Y")}), call_into(14, "X")})},
      {"S X=$E(Y,N+1)", cat({view("Y"), view("N"), int_op(242, 1), call_into(58, "X")})},
      {"S X=$L(Y)+1", cat({call_with(55, {view("Y")}), int_op(242, 1), set_local("X")})},
      // $INCREMENT, $SELECT's jumps, a subscripted read, several targets: copies.
      {"S X=Y_$I(Z)", cat({local("Y"), ref("Z"), op({173, 14}), set_local("X")})},
      {"S X=Y_Z(1)", cat({local("Y"), ref("Z"), one, op({35, 1, 241, 14}), set_local("X")})},
      {"S (X,Z)=Y_1", cat({ref("X"), ref("Z"), local("Y"), one, op({14, 67, 2})})},
  });
}

// SET of one global named plainly: its value reads in place as a local's does (the
// store changes no local), and so do its subscripts when that value and they are such
// code alone; any other target or value keeps the copies.
TEST_F(FuseTest, GlobalSetsReadInPlace) {
  const Bytes global = counted(226, "G");
  const Bytes store = op({67, 1});
  expect_tapes({
      {"S ^G=Y", cat({global, view("Y"), store})},
      {"S ^G(A,1,B)=A_B", cat({global, view("A"), in_place(one), view("B"), op({35, 3}),
                               call_with(14, {view("A"), view("B")}), store})},
      {"S ^G(K)=$P(Y,\"^\",2)",
       cat({global, view("K"), op({35, 1}), call_with(100, {view("Y"), in_place(str("^")), in_place(two)}), store})},
      // A value that may change a local: every read a copy.
      {"S ^G(K)=K_$I(Z)", cat({global, local("K"), op({35, 1}), local("K"), ref("Z"), op({173, 14}), store})},
      // Subscripts that may: copies there, the value in place.
      {"S ^G($I(Z),K)=Y", cat({global, ref("Z"), op({173}), local("K"), op({35, 2}), view("Y"), store})},
      // Several targets, a local array, the naked reference: copies.
      {"S (^G(K),^H)=Y", cat({global, local("K"), op({35, 1}), counted(226, "H"), local("Y"), op({67, 2})})},
      {"S A(K)=Y", cat({ref("A"), local("K"), op({35, 1}), local("Y"), store})},
      {"S ^(K)=Y", cat({op({159}), local("K"), op({35, 1}), local("Y"), store})},
  });
}

// In a stored routine the names of a fused instruction stand in line, not in the pool.
TEST_F(FuseTest, RoutineLinesTakeTheirNamesInLine) {
  kvr_parser_init_routine(*context);
  kvr_parser_compile_routine_line(*context, text(" S K=$O(^B(K)) Q:K=\"\"  S N=N+1"));
  const Bytes code(context->routine.data, context->routine.data + context->routine.length);
  const Bytes expected = cat({order_site(248, 0, kOrderSetsLocal, "B", "K"), site(251, "K"), op({66, 3, 0, 224}),
                              add_to_local("N", 1), op({205})});
  ASSERT_GE(code.size(), expected.size());
  EXPECT_EQ(Bytes(code.end() - std::ptrdiff_t(expected.size()), code.end()), expected);
}

}  // namespace
}  // namespace kovra
