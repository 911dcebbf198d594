// The dispatch tables: one handler per opcode byte, and one per code after the prefix.
// Every assigned code starts at the handler of work still to come; the codes wired so
// far replace it, so the tables themselves say what is left.
#include <algorithm>

#include "engine/functions/kvr_f_case.h"
#include "engine/functions/kvr_f_search.h"
#include "engine/functions/kvr_f_version.h"
#include "engine/functions/kvr_f_zconvert.h"
#include "engine/functions/kvr_f_zquote.h"
#include "engine/functions/rt_crc.h"
#include "engine/functions/rt_func_bit.h"
#include "engine/functions/rt_func_extract.h"
#include "engine/functions/rt_func_fnumber.h"
#include "engine/functions/rt_func_justify.h"
#include "engine/functions/rt_func_piece.h"
#include "engine/functions/rt_func_qsubscript.h"
#include "engine/functions/rt_func_random.h"
#include "engine/functions/rt_func_replace.h"
#include "engine/functions/rt_func_string.h"
#include "engine/functions/rt_func_zbits.h"
#include "engine/functions/rt_func_zboolean.h"
#include "engine/functions/rt_func_zdate.h"
#include "engine/functions/rt_func_zlc.h"
#include "engine/functions/rt_func_zmath.h"
#include "engine/functions/rt_lists.h"
#include "engine/functions/rt_pcre.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_runtime_indirect.h"
#include "engine/runtime/interp/kvr_runtime_operands.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/core/rt_binary_oper.h"
#include "engine/core/rt_oper.h"

namespace kovra {

namespace {

using O = Opcode;
using X = OpcodeExt;

// Codes of the main table that have no instruction. The table starts with unwired in all 256
// places, so each of these numbers needs a handler of its own or every_code_handled stops the
// build. When a number here becomes a real opcode, take it out: a later set would replace the
// entry without complaint, so the build does not point out a stale number.
constexpr int kUnassignedMain[] = {41, 141, 153, 164, 165, 189, 190, 191, kOpTrap};
// One gap inside the assigned range. Codes from kOpcodeExtCount up need no list, because
// make_extended fills them with the same handler in one go.
constexpr int kUnassignedExtended = 38;  // and every code from kOpcodeExtCount up

// Stands in a table for a code not yet wired; compared by address, never called.
bool unwired(RunState&) { return false; }

// A code left without a handler stops the build: the tables are made while compiling.
// (Compared with a function, not with null: a sanitizing build may not fold a
// function's address against null at compile time.)
constexpr std::array<Handler, 256> every_code_handled(const std::array<Handler, 256>& handlers) {
  // The throw is reached only while a table is being computed for a constinit variable. A throw
  // there is no constant expression, so the compiler rejects the initializer and nothing is left
  // to test at run time. The loop covers all 256 places, and one forgotten set is enough to end
  // the build. It finds an absent handler only: a code wired to the wrong handler passes.
  for (const Handler handler : handlers)
    if (handler == unwired) throw "an opcode without a handler";
  return handlers;
}

// A table indexed by the opcode byte. Code is the enum the table accepts, so an OpcodeExt cannot
// be passed to the main table or an Opcode to the extended one, although the same number may stand
// for different instructions in the two.
template <class Code>
struct Table {
  // With 256 places, every value a byte can hold is a valid index, so a lookup by opcode byte
  // needs no range check. This holds only while no place is left empty, which the fill at the
  // start of make_main and make_extended sees to.
  std::array<Handler, 256> handlers;
  // The last set for a code wins and nothing reports a double entry, so the order of the calls
  // matters wherever two of them name one code.
  constexpr void set(Code code, Handler h) { handlers[static_cast<uint8_t>(code)] = h; }
};

// Where a built-in that op_set_local_call may store the result of is wired: as an
// instruction of its own in the main table, as a call of its arguments on the stack in
// the call table, and as a call of its operands in the operand call table.
struct CallWiring {
  // Null for a table that is not being built. Each caller of wire_calls passes one table and two
  // nulls, so a single list of built-ins feeds three tables. The methods can be const although
  // they fill tables, since they write through the pointers and leave the struct itself alone.
  Table<O>* main;
  std::array<BuiltinCall, 256>* calls;
  std::array<OperandCall, 256>* operand_calls;
  // For built-ins that take one to four arguments. Given goes to both call templates and to the
  // count check in wire, so the number is written once. One Function may serve several codes:
  // rt_func_piece_get is wired with 2, 3 and 4, which makes a separate call for each count.
  template <auto Function, std::size_t Given>
  constexpr void function(O code) const {
    wire<kvr_call_function<Function, Given>, kvr_call_operands<Function, Given>>(code, Given);
  }
  // For operators that take exactly two values and return one; the parameter type admits no other
  // shape. The count handed to wire is therefore the constant 2.
  template <const Value* (*Operator)(const Value*, const Value*)>
  constexpr void binary(O code) const {
    wire<kvr_call_binary<Operator>, kvr_call_operands_binary<Operator>>(code, 2);
  }
  // Enters one code in whichever tables are present. The count is compared first: op_piece3 is
  // wired with 3, so kvr_opcode_call_arguments must also answer 3 for it, or the throw ends the
  // build. A wrong count would have the call take more or fewer operands than the tape carries for
  // that code.
  template <BuiltinCall Call, OperandCall Operands>
  constexpr void wire(O code, std::size_t given) const {
    // The operands on the tape are as many as the code says.
    if (std::size_t(kvr_opcode_call_arguments(static_cast<uint8_t>(code))) != given)
      throw "a built-in wired with another count of arguments than its code takes";
    // The handler wraps the same Call that goes into the call table, so the built-in run as its
    // own instruction and the built-in run by a fused store go through one function and cannot
    // drift apart.
    if (main != nullptr) main->set(code, kvr_op_call<Call>);
    if (calls != nullptr) (*calls)[static_cast<uint8_t>(code)] = Call;
    if (operand_calls != nullptr) (*operand_calls)[static_cast<uint8_t>(code)] = Operands;
  }
};

// The one list behind the main, call and operand call tables. A built-in added here must also be
// known to kvr_opcode_calls_into_local and have its count in kvr_opcode_call_arguments; if either
// disagrees, the build stops. A built-in that may not be fused with a store belongs in make_main
// instead, as op_random does.
constexpr void wire_calls(const CallWiring& w) {
  w.binary<rt_func_concat_strings>(O::op_concat);
  w.function<kvr_f_find, 2>(O::op_find2);
  w.function<kvr_f_find, 3>(O::op_find3);
  w.function<rt_func_translate, 2>(O::op_translate2);
  w.function<rt_func_translate, 3>(O::op_translate3);
  w.function<rt_func_reverse, 1>(O::op_reverse);
  w.function<rt_func_length, 1>(O::op_length1);
  // The one- and two-argument forms of $LENGTH are different functions, unlike $FIND, $EXTRACT or
  // $PIECE, where one function is given the count. A change to one form of $LENGTH does not reach
  // the other.
  w.function<rt_func_length_pieces, 2>(O::op_length2);
  w.function<rt_func_extract_get, 1>(O::op_extract1);
  w.function<rt_func_extract_get, 2>(O::op_extract2);
  w.function<rt_func_extract_get, 3>(O::op_extract3);
  w.function<rt_func_ascii, 1>(O::op_ascii1);
  w.function<rt_func_ascii, 2>(O::op_ascii2);
  w.function<rt_func_justify_format, 2>(O::op_justify2);
  w.function<rt_func_justify_format, 3>(O::op_justify3);
  w.function<rt_func_piece_get, 2>(O::op_piece2);
  w.function<rt_func_piece_get, 3>(O::op_piece3);
  w.function<rt_func_piece_get, 4>(O::op_piece4);
}

// The call table holds exactly the codes the compiler may fuse with a store: a code
// missing from either side stops the build.
// Stands in the call table for a code that is no such built-in: BYTECODE, should a tape
// the load check never saw name it. (Compared with a function, as the handlers are, for
// the sanitizing build.)
const Value* no_call() { rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode); }
OperandResult no_operand_call(uint8_t*) { rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode); }

// Builds the table of calls that find their arguments on the stack. It runs during compilation, as
// the initializer of kvr_runtime_call_table.
constexpr std::array<BuiltinCall, 256> make_calls() {
  std::array<BuiltinCall, 256> calls{};
  // Replaces the null pointers of the empty array, so that a lookup of any byte gives something
  // that can be called, and gives the loop below one value to compare with.
  calls.fill(no_call);
  wire_calls({nullptr, &calls, nullptr});
  // The two truth values must agree for each code, in both directions. op_concat is wired, so the
  // left side is true and kvr_opcode_calls_into_local must say true as well. op_random is not in
  // wire_calls, so the left side is false and the predicate must say false. Any difference ends
  // the build, whichever side was changed alone.
  for (int code = 0; code < 256; ++code)
    if ((calls[code] != no_call) != kvr_opcode_calls_into_local(static_cast<uint8_t>(code)))
      throw "a built-in stored into a local without its call";
  return calls;
}

// The operand counterpart of make_calls. Both tables are held against the same predicate, so they
// cover exactly the same codes, and a built-in that can be called from the stack can also be
// called with operands from the tape.
constexpr std::array<OperandCall, 256> make_operand_calls() {
  std::array<OperandCall, 256> calls{};
  calls.fill(no_operand_call);
  wire_calls({nullptr, nullptr, &calls});
  for (int code = 0; code < 256; ++code)
    if ((calls[code] != no_operand_call) != kvr_opcode_calls_into_local(static_cast<uint8_t>(code)))
      throw "a built-in called with operands without its call";
  return calls;
}

// Builds the main table in an order that matters: first unwired everywhere, then the codes without
// an instruction, then the real handlers, and last the check. A set placed after the return
// expression's check would not be covered, so new codes go above it.
constexpr std::array<Handler, 256> make_main() {
  Table<O> t{};
  t.handlers.fill(unwired);
  // Written straight into the array because these are plain numbers, which set does not accept in
  // place of an Opcode.
  for (const int code : kUnassignedMain) t.handlers[code] = kvr_op_bytecode;

  t.set(O::op_nop, kvr_op_nop);
  t.set(O::op_push_pool8, kvr_op_push_pool8);
  t.set(O::op_push_pool16, kvr_op_push_pool16);
  t.set(O::op_push_inline, kvr_op_push_inline);
  t.set(O::op_push_inline_view, kvr_op_push_inline_view);
  t.set(O::op_push_null, kvr_op_push_null);
  t.set(O::op_fetch, kvr_op_fetch);
  // Both fetch codes run one handler, so telling a pattern fetch from an ordinary one is of no
  // consequence at this point of execution; a change to kvr_op_fetch affects both.
  t.set(O::op_fetch_pattern, kvr_op_fetch);

  // The two arguments name the same operation twice, once as a SmallArith value and once as the
  // general function. They have to be kept in step by hand, as nothing in this table compares
  // them. The codes that end in _int below use the same pairs with another template.
  t.set(O::op_add, kvr_op_arithmetic<SmallArith::add, rt_binary_oper_add>);
  t.set(O::op_subtract, kvr_op_arithmetic<SmallArith::subtract, rt_binary_oper_subtract>);
  t.set(O::op_multiply, kvr_op_arithmetic<SmallArith::multiply, rt_binary_oper_multiply>);
  // Division has no SmallArith pair and no _int code, and neither has op_power; both go through
  // the plain two-operand template that the comparisons use.
  t.set(O::op_divide, kvr_op_binary<rt_binary_oper_divide>);
  t.set(O::op_modulo, kvr_op_arithmetic<SmallArith::modulo, rt_binary_oper_modulo>);
  t.set(O::op_int_divide, kvr_op_arithmetic<SmallArith::int_divide, rt_binary_oper_int_divide>);
  t.set(O::op_power, kvr_op_binary<rt_binary_oper_power>);
  t.set(O::op_add_int, kvr_op_arithmetic_int<SmallArith::add, rt_binary_oper_add>);
  t.set(O::op_subtract_int, kvr_op_arithmetic_int<SmallArith::subtract, rt_binary_oper_subtract>);
  t.set(O::op_multiply_int, kvr_op_arithmetic_int<SmallArith::multiply, rt_binary_oper_multiply>);
  t.set(O::op_modulo_int, kvr_op_arithmetic_int<SmallArith::modulo, rt_binary_oper_modulo>);
  t.set(O::op_int_divide_int, kvr_op_arithmetic_int<SmallArith::int_divide, rt_binary_oper_int_divide>);
  t.set(O::op_plus, kvr_op_plus);
  t.set(O::op_negate, kvr_op_negate);
  t.set(O::op_not, kvr_op_not);

  t.set(O::op_greater, kvr_op_binary<rt_oper_greater>);
  t.set(O::op_less, kvr_op_binary<rt_oper_less>);
  t.set(O::op_and, kvr_op_binary<rt_oper_and>);
  t.set(O::op_or, kvr_op_binary<rt_oper_or>);
  t.set(O::op_equal, kvr_op_binary<rt_oper_equal>);
  t.set(O::op_contains, kvr_op_binary<rt_oper_contains>);
  t.set(O::op_follows, kvr_op_binary<rt_oper_follows>);
  t.set(O::op_sorts_after, kvr_op_binary<rt_oper_sorts_after>);
  // A negated code is built from the same operator function as its positive twin, here
  // rt_oper_greater. A change to that function therefore reaches both op_greater and
  // op_not_greater, and no second comparison has to be kept in agreement.
  t.set(O::op_not_greater, kvr_op_negated<rt_oper_greater>);
  t.set(O::op_not_less, kvr_op_negated<rt_oper_less>);
  t.set(O::op_not_and, kvr_op_negated<rt_oper_and>);
  t.set(O::op_not_or, kvr_op_negated<rt_oper_or>);
  t.set(O::op_not_equal, kvr_op_negated<rt_oper_equal>);
  t.set(O::op_equal_empty, kvr_op_equal_empty<true>);
  t.set(O::op_not_equal_empty, kvr_op_equal_empty<false>);
  t.set(O::op_local_equal_empty, kvr_op_local_equal_empty<true>);
  t.set(O::op_local_not_equal_empty, kvr_op_local_equal_empty<false>);
  t.set(O::op_not_contains, kvr_op_negated<rt_oper_contains>);
  t.set(O::op_not_follows, kvr_op_negated<rt_oper_follows>);
  t.set(O::op_not_sorts_after, kvr_op_negated<rt_oper_sorts_after>);
  t.set(O::op_match, kvr_op_binary<rt_pcre_pattern_match>);
  t.set(O::op_not_match, kvr_op_negated<rt_pcre_pattern_match>);

  // The codes that end in 8 and 16 have separate handlers, here and in the reference, value and
  // SET groups. All handlers share one type, so a swapped pair would still compile and pass
  // every_code_handled; check the number on both sides when editing.
  t.set(O::op_jump_false8, kvr_op_jump_false8);
  t.set(O::op_jump_false16, kvr_op_jump_false16);
  t.set(O::op_select_none, kvr_op_select_none);
  t.set(O::op_jump8, kvr_op_jump8);
  t.set(O::op_jump16, kvr_op_jump16);
  t.set(O::op_and_then8, kvr_op_and_then8);
  t.set(O::op_and_then16, kvr_op_and_then16);
  t.set(O::op_or_else8, kvr_op_or_else8);
  t.set(O::op_or_else16, kvr_op_or_else16);
  t.set(O::op_not_and_then8, kvr_op_not_and_then8);
  t.set(O::op_not_and_then16, kvr_op_not_and_then16);
  t.set(O::op_not_or_else8, kvr_op_not_or_else8);
  t.set(O::op_not_or_else16, kvr_op_not_or_else16);

  t.set(O::op_local_ref_pool8, kvr_op_local_ref_pool8);
  t.set(O::op_local_ref_pool16, kvr_op_local_ref_pool16);
  t.set(O::op_local_ref_inline, kvr_op_local_ref_inline);
  t.set(O::op_global_ref_pool8, kvr_op_global_ref_pool8);
  t.set(O::op_global_ref_pool16, kvr_op_global_ref_pool16);
  t.set(O::op_global_ref_inline, kvr_op_global_ref_inline);
  t.set(O::op_global_env_ref_pool8, kvr_op_global_env_ref_pool8);
  t.set(O::op_global_env_ref_pool16, kvr_op_global_env_ref_pool16);
  t.set(O::op_global_env_ref_inline, kvr_op_global_env_ref_inline);
  t.set(O::op_ssvn_ref_pool8, kvr_op_ssvn_ref_pool8);
  t.set(O::op_ssvn_ref_pool16, kvr_op_ssvn_ref_pool16);
  t.set(O::op_ssvn_ref_inline, kvr_op_ssvn_ref_inline);
  t.set(O::op_naked_ref, kvr_op_naked_ref);
  t.set(O::op_add_subscripts, kvr_op_add_subscripts);
  t.set(O::op_set_subscripts, kvr_op_set_subscripts);

  t.set(O::op_local_value_pool8, kvr_op_local_value_pool8);
  t.set(O::op_local_value_pool16, kvr_op_local_value_pool16);
  t.set(O::op_local_value_inline, kvr_op_local_value_inline);
  t.set(O::op_local_view_pool8, kvr_op_local_view_pool8);
  t.set(O::op_local_view_pool16, kvr_op_local_view_pool16);
  t.set(O::op_local_view_inline, kvr_op_local_view_inline);
  t.set(O::op_data, kvr_op_data);
  t.set(O::op_get1, kvr_op_get1);
  t.set(O::op_get2, kvr_op_get2);
  t.set(O::op_name1, kvr_op_name1);
  t.set(O::op_name2, kvr_op_name2);
  t.set(O::op_order1, kvr_op_order1);
  t.set(O::op_order2, kvr_op_order2);
  // The kind of reference is settled by the opcode and built into the handler as a template
  // argument, so each of the two site codes gets its own copy of the function.
  t.set(O::op_order_local_site, kvr_op_order_site<rk_local>);
  t.set(O::op_order_global_site, kvr_op_order_site<rk_global>);
  t.set(O::op_query1, kvr_op_query1);
  t.set(O::op_query2, kvr_op_query2);
  t.set(O::op_increment1, kvr_op_increment1);
  t.set(O::op_increment2, kvr_op_increment2);
  t.set(O::op_kill_all, kvr_op_kill_all);
  // One handler serves the marks of KILL, NEW and LOCK lists and names, and the formals further
  // down. Anything added to kvr_op_mark for one command takes effect for all of them.
  t.set(O::op_mark_kill, kvr_op_mark);
  t.set(O::op_kill_marked, kvr_op_kill_marked);
  t.set(O::op_kill_except, kvr_op_kill_except);
  t.set(O::op_mark_kill_ref, kvr_op_mark);
  t.set(O::op_kill, kvr_op_kill);
  t.set(O::op_new_all, kvr_op_new_all);
  t.set(O::op_mark_new_list, kvr_op_mark);
  t.set(O::op_new_marked, kvr_op_new_marked);
  t.set(O::op_new_except, kvr_op_new_except);
  t.set(O::op_mark_new_name, kvr_op_mark);
  t.set(O::op_new_name, kvr_op_new_name);
  t.set(O::op_new_name_value, kvr_op_new_name_value);
  t.set(O::op_merge, kvr_op_merge);
  t.set(O::op_mark_lock_list, kvr_op_mark);
  t.set(O::op_mark_lock_name, kvr_op_mark);
  t.set(O::op_lock, kvr_op_lock);
  t.set(O::op_lock_add, kvr_op_lock_add);
  t.set(O::op_lock_remove, kvr_op_lock_remove);
  t.set(O::op_lock_release_all, kvr_op_lock_release_all);
  t.set(O::op_local_ref_indirect, kvr_op_local_ref_indirect);
  t.set(O::op_check_name_or_indirect, kvr_op_check_name_or_indirect);
  t.set(O::op_zwrite_all, kvr_op_zwrite_all);

  t.set(O::op_set, kvr_op_set);
  t.set(O::op_set_local_pool8, kvr_op_set_local_pool8);
  t.set(O::op_set_local_pool16, kvr_op_set_local_pool16);
  t.set(O::op_set_local_inline, kvr_op_set_local_inline);
  t.set(O::op_set_local_add_int, kvr_op_set_local_add_int);
  // The built-ins that can be stored straight into a local are those entered by wire_calls, which
  // is why the call tables are checked against kvr_opcode_calls_into_local. A code without a call
  // there raises BYTECODE.
  t.set(O::op_set_local_call, kvr_op_set_local_call);
  t.set(O::op_call_operands, kvr_op_call_operands);
  t.set(O::op_set_local_call_operands, kvr_op_set_local_call_operands);
  // The form and the number of operands are both fixed by the opcode. FnTarget has room for four
  // operands and starts with them null: op_target_piece3 uses form ft_piece_at with three, while
  // op_target_piece4 uses all four. A form with five operands would need a larger record first.
  t.set(O::op_target_extract1, kvr_op_fn_target<ft_extract, 1>);
  t.set(O::op_target_extract2, kvr_op_fn_target<ft_extract_at, 2>);
  t.set(O::op_target_extract3, kvr_op_fn_target<ft_extract_range, 3>);
  t.set(O::op_target_piece2, kvr_op_fn_target<ft_piece, 2>);
  t.set(O::op_target_piece3, kvr_op_fn_target<ft_piece_at, 3>);
  t.set(O::op_target_piece4, kvr_op_fn_target<ft_piece_range, 4>);
  t.set(O::op_target_qsubscript, kvr_op_fn_target<ft_qsubscript, 2>);
  t.set(O::op_target_list1, kvr_op_fn_target<ft_list, 1>);
  t.set(O::op_target_list2, kvr_op_fn_target<ft_list_at, 2>);
  t.set(O::op_target_list3, kvr_op_fn_target<ft_list_range, 3>);
  t.set(O::op_target_bit, kvr_op_fn_target<ft_bit, 2>);
  // The special variables differ only in the target code given to the template, so making another
  // one assignable takes a new st_ code here and the matching treatment where the target is stored
  // into.
  t.set(O::op_target_device, kvr_op_svn_target<st_device>);
  t.set(O::op_target_key, kvr_op_svn_target<st_key>);
  t.set(O::op_target_x, kvr_op_svn_target<st_x>);
  t.set(O::op_target_y, kvr_op_svn_target<st_y>);
  t.set(O::op_target_ecode, kvr_op_svn_target<st_ecode>);
  t.set(O::op_target_etrap, kvr_op_svn_target<st_etrap>);
  t.set(O::op_target_zerror, kvr_op_svn_target<st_zerror>);
  t.set(O::op_target_reference, kvr_op_svn_target<st_reference>);
  t.set(O::op_target_ztrap, kvr_op_svn_target<st_ztrap>);

  t.set(O::op_write_expr, kvr_op_write_expr);
  t.set(O::op_write_char, kvr_op_write_char);
  t.set(O::op_write_tab, kvr_op_write_tab);
  t.set(O::op_write_formfeed, kvr_op_write_formfeed);
  t.set(O::op_write_newline, kvr_op_write_newline);
  t.set(O::op_open, kvr_op_open);
  t.set(O::op_use, kvr_op_use);
  t.set(O::op_close, kvr_op_close);
  t.set(O::op_close_all, kvr_op_close_all);
  t.set(O::op_read, kvr_op_read);
  t.set(O::op_read_char, kvr_op_read_char);
  t.set(O::op_zguid, kvr_op_zguid);
  t.set(O::op_view, kvr_op_view);
  t.set(O::op_zdll, kvr_op_zdll);
  t.set(O::op_stack1, kvr_op_stack1);
  t.set(O::op_stack2, kvr_op_stack2);

  // Set directly and not through wire_calls, so $RANDOM has an instruction of its own but no entry
  // in the two call tables. The compiler must not fuse it with a store, and make_calls verifies
  // that.
  t.set(O::op_random, kvr_op_function<rt_func_random_int, 1>);
  wire_calls({&t, nullptr, nullptr});
  // kvr_op_counted has no operand count among its template arguments, because $CHAR takes a
  // varying number of them and one opcode covers all cases. kvr_op_function, in contrast, needs
  // one code for each count.
  t.set(O::op_char, kvr_op_counted<rt_func_char>);
  t.set(O::op_fnumber2, kvr_op_function<rt_func_fnumber_format, 2>);
  t.set(O::op_fnumber3, kvr_op_function<rt_func_fnumber_format, 3>);
  t.set(O::op_qlength, kvr_op_function<rt_func_qsubscript_length, 1>);
  t.set(O::op_qsubscript, kvr_op_function<rt_func_qsubscript_get, 2>);
  t.set(O::op_listbuild, kvr_op_listbuild);
  // $LIST, $LISTFIND and $LISTGET have a single code each with the count fixed at three, where
  // $PIECE has a code for each count. The code that emits them has to provide three operands every
  // time.
  t.set(O::op_list, kvr_op_function<rt_lists_extract, 3>);
  t.set(O::op_listfind, kvr_op_function<rt_lists_find, 3>);
  t.set(O::op_listget, kvr_op_function<rt_lists_get, 3>);
  t.set(O::op_listdata, kvr_op_function<rt_lists_data, 2>);
  t.set(O::op_listlength, kvr_op_function<rt_lists_length, 1>);
  t.set(O::op_listsame, kvr_op_function<rt_lists_same, 2>);
  t.set(O::op_zupper, kvr_op_function<kvr_f_zucase, 1>);
  t.set(O::op_zlower, kvr_op_function<kvr_f_zlcase, 1>);
  t.set(O::op_zconvert, kvr_op_counted<kvr_f_zconvert>);

  t.set(O::op_postcond, kvr_op_postcond);
  t.set(O::op_if_test, kvr_op_if_test);
  t.set(O::op_if, kvr_op_if);
  t.set(O::op_else, kvr_op_else);
  t.set(O::op_if_then, kvr_op_if_then);
  t.set(O::op_end_of_line, kvr_op_end_of_line);
  t.set(O::op_return_code, kvr_op_return_code);
  t.set(O::op_halt, kvr_op_halt);
  t.set(O::op_hang, kvr_op_hang);
  t.set(O::op_job, kvr_op_job);

  t.set(O::op_do_block, kvr_op_do_block);
  t.set(O::op_line_level, kvr_op_line_level);
  t.set(O::op_end_of_routine, kvr_op_end_of_routine);
  t.set(O::op_call_record, kvr_op_call_record);
  t.set(O::op_call_record_offset, kvr_op_call_record_offset);
  t.set(O::op_arg_absent, kvr_op_arg_absent);
  t.set(O::op_arg_value, kvr_op_arg_value);
  t.set(O::op_arg_reference, kvr_op_arg_reference);
  // Run as an instruction, op_skip8 ends a list of actual parameters, which its name does not
  // tell.
  t.set(O::op_skip8, kvr_op_actuals_end);
  t.set(O::op_check_name, kvr_op_check_name);
  t.set(O::op_check_label, kvr_op_check_label);
  t.set(O::op_split_routine_ref, kvr_op_split_routine_ref);
  t.set(O::op_split_label_routine, kvr_op_split_label_routine);
  t.set(O::op_split_entry_ref, kvr_op_split_entry_ref);
  t.set(O::op_text, kvr_op_text);
  t.set(O::op_do_call, kvr_op_do_call);
  t.set(O::op_do_call_if, kvr_op_do_call_if);
  t.set(O::op_extrinsic, kvr_op_extrinsic);
  t.set(O::op_extrinsic_args, kvr_op_extrinsic_args);
  t.set(O::op_goto, kvr_op_goto);
  t.set(O::op_goto_if, kvr_op_goto_if);
  t.set(O::op_quit, kvr_op_quit);
  t.set(O::op_quit_value, kvr_op_quit_value);
  // Among the codes of a formal list only op_formals_end has a handler of its own. The begin code
  // does nothing, and plain, empty, default and rest formals all run kvr_op_mark, so their
  // differences are not decided by these handlers.
  t.set(O::op_formals_begin, kvr_op_nop);
  t.set(O::op_formal, kvr_op_mark);
  t.set(O::op_formal_empty, kvr_op_mark);
  t.set(O::op_formal_default, kvr_op_mark);
  t.set(O::op_formal_rest, kvr_op_mark);
  t.set(O::op_formals_end, kvr_op_formals_end);
  t.set(O::op_write_mnemonic, kvr_op_write_mnemonic);
  t.set(O::op_xecute, kvr_op_xecute);
  t.set(O::op_name_indirect, kvr_op_name_indirect);
  t.set(O::op_for_begin, kvr_op_for_begin);
  t.set(O::op_for_forever, kvr_op_for_forever);
  t.set(O::op_for_value, kvr_op_for_value);
  t.set(O::op_for_step, kvr_op_for_step);
  t.set(O::op_for_range, kvr_op_for_range);
  t.set(O::op_trap_end, kvr_op_trap_end);
  // The guard has a name but is not meant to be run: reached as an instruction, it is treated like
  // the numbers in kUnassignedMain.
  t.set(O::op_xecute_guard, kvr_op_bytecode);
  t.set(O::op_line_text, kvr_op_bytecode);  // after the end of a line: never reached
  t.set(O::op_tx_args, kvr_op_unimplemented);
  t.set(O::op_trestart, kvr_op_trestart);
  t.set(O::op_tstart, kvr_op_tstart);
  t.set(O::op_tcommit, kvr_op_tcommit);
  t.set(O::op_trollback, kvr_op_trollback);
  t.set(O::op_zsync, kvr_op_zsync);
  // One place in this table opens the second one: the code that follows the prefix is looked up in
  // the extended table, so it is numbered independently of the codes here.
  t.set(O::op_prefix, kvr_op_prefix);
  t.set(O::op_invalid, kvr_op_invalid);
  return every_code_handled(t.handlers);
}

// Differs from make_main in its start: unwired is laid only over the assigned range. Raising
// kOpcodeExtCount for a new code therefore makes the build demand a handler for it, while the
// bytes above the range already have theirs.
constexpr std::array<Handler, 256> make_extended() {
  Table<X> t{};
  t.handlers.fill(kvr_op_ext_bytecode);
  std::fill(t.handlers.begin(), t.handlers.begin() + kOpcodeExtCount, unwired);
  // Has to come after the fill of the assigned range, which would otherwise put unwired back in
  // this place and stop the build.
  t.handlers[kUnassignedExtended] = kvr_op_ext_bytecode;

  // The same template with the same function as op_power in the main table, so $ZPOWER and the
  // power operator run identical code.
  t.set(X::op_zpower, kvr_op_binary<rt_binary_oper_power>);
  t.set(X::op_zabs, kvr_op_function<rt_func_zmath_abs, 1>);
  t.set(X::op_zarccos, kvr_op_function<rt_func_zmath_arccos, 1>);
  t.set(X::op_zarcsin, kvr_op_function<rt_func_zmath_arcsin, 1>);
  t.set(X::op_zarctan, kvr_op_function<rt_func_zmath_arctan, 1>);
  t.set(X::op_zcos, kvr_op_function<rt_func_zmath_cos, 1>);
  t.set(X::op_zcot, kvr_op_function<rt_func_zmath_cot, 1>);
  t.set(X::op_zcsc, kvr_op_function<rt_func_zmath_csc, 1>);
  t.set(X::op_zexp, kvr_op_function<rt_func_zmath_exp, 1>);
  t.set(X::op_zln, kvr_op_function<rt_func_zmath_ln, 1>);
  t.set(X::op_zlog, kvr_op_function<rt_func_zmath_log, 1>);
  t.set(X::op_zsec, kvr_op_function<rt_func_zmath_sec, 1>);
  t.set(X::op_zsin, kvr_op_function<rt_func_zmath_sin, 1>);
  t.set(X::op_zsqr, kvr_op_function<rt_func_zmath_sqr, 1>);
  t.set(X::op_ztan, kvr_op_function<rt_func_zmath_tan, 1>);
  t.set(X::op_zpi, kvr_op_function<rt_func_zmath_pi, 0>);
  t.set(X::op_zlchar, kvr_op_counted<rt_func_zlc_lchar>);
  t.set(X::op_zwchar, kvr_op_counted<rt_func_zlc_wchar>);
  t.set(X::op_zqchar, kvr_op_counted<rt_func_zlc_qchar>);
  t.set(X::op_zlascii1, kvr_op_function<rt_func_zlc_lascii, 1>);
  t.set(X::op_zlascii2, kvr_op_function<rt_func_zlc_lascii, 2>);
  t.set(X::op_zwascii1, kvr_op_function<rt_func_zlc_wascii, 1>);
  t.set(X::op_zwascii2, kvr_op_function<rt_func_zlc_wascii, 2>);
  t.set(X::op_zqascii1, kvr_op_function<rt_func_zlc_qascii, 1>);
  t.set(X::op_zqascii2, kvr_op_function<rt_func_zlc_qascii, 2>);
  t.set(X::op_zdate1, kvr_op_function<rt_func_zdate_date, 1>);
  // $ZDATE has codes for one and three operands, while $ZDATEH, $ZTIME and $ZTIMEH have them for
  // one and two. The number in each name matches the template count and must stay so.
  t.set(X::op_zdate3, kvr_op_function<rt_func_zdate_date, 3>);
  t.set(X::op_zdateh1, kvr_op_function<rt_func_zdate_dateh, 1>);
  t.set(X::op_zdateh2, kvr_op_function<rt_func_zdate_dateh, 2>);
  t.set(X::op_ztime1, kvr_op_function<rt_func_zdate_time, 1>);
  t.set(X::op_ztime2, kvr_op_function<rt_func_zdate_time, 2>);
  t.set(X::op_ztimeh1, kvr_op_function<rt_func_zdate_timeh, 1>);
  t.set(X::op_ztimeh2, kvr_op_function<rt_func_zdate_timeh, 2>);
  t.set(X::op_not_sorts_after_or_equal, kvr_op_negated<rt_oper_sorts_after_or_equal>);
  t.set(X::op_sorts_after_or_equal, kvr_op_binary<rt_oper_sorts_after_or_equal>);
  t.set(X::op_not_follows_or_equal, kvr_op_negated<rt_oper_follows_or_equal>);
  t.set(X::op_follows_or_equal, kvr_op_binary<rt_oper_follows_or_equal>);
  t.set(X::op_not_xor, kvr_op_negated<rt_oper_xor>);
  t.set(X::op_xor, kvr_op_binary<rt_oper_xor>);

  t.set(X::op_x, kvr_op_x);
  t.set(X::op_y, kvr_op_y);
  t.set(X::op_key, kvr_op_key);
  t.set(X::op_za, kvr_op_za);
  t.set(X::op_zb, kvr_op_zb);
  t.set(X::op_io, kvr_op_io);
  t.set(X::op_principal, kvr_op_principal);
  t.set(X::op_zeof, kvr_op_zeof);
  t.set(X::op_device_value, kvr_op_device_value);
  t.set(X::op_zzdump, kvr_op_zzdump);

  t.set(X::op_horolog, kvr_op_horolog);
  t.set(X::op_ztimestamp, kvr_op_ztimestamp);
  t.set(X::op_ztimezone, kvr_op_ztimezone);
  t.set(X::op_zhorolog, kvr_op_zhorolog);
  t.set(X::op_job_id, kvr_op_job_id);
  t.set(X::op_tlevel, kvr_op_tlevel);
  t.set(X::op_znspace_value, kvr_op_znspace_value);
  t.set(X::op_znspace, kvr_op_znspace);
  t.set(X::op_zparent, kvr_op_zparent);
  t.set(X::op_zchild, kvr_op_zchild);

  t.set(X::op_ecode, kvr_op_ecode);
  t.set(X::op_zerror, kvr_op_zerror);
  t.set(X::op_etrap, kvr_op_etrap);
  t.set(X::op_ztrap_value, kvr_op_ztrap_value);
  t.set(X::op_estack, kvr_op_estack);
  t.set(X::op_stack_level, kvr_op_stack_level);
  t.set(X::op_quit_flag, kvr_op_quit_flag);
  t.set(X::op_zname, kvr_op_zname);
  t.set(X::op_test_value, kvr_op_test_value);
  t.set(X::op_new_etrap, kvr_op_new_etrap);
  t.set(X::op_new_etrap_value, kvr_op_new_etrap_value);
  t.set(X::op_new_estack, kvr_op_new_estack);
  t.set(X::op_new_test, kvr_op_new_test);
  t.set(X::op_new_test_value, kvr_op_new_test_value);
  t.set(X::op_ztrap, kvr_op_ztrap);
  t.set(X::op_ztrap_plain, kvr_op_ztrap_plain);
  t.set(X::op_syntax_error, kvr_op_syntax_error);

  t.set(X::op_reference, kvr_op_reference);
  t.set(X::op_new_reference, kvr_op_new_reference);
  t.set(X::op_new_reference_value, kvr_op_new_reference_value);
  t.set(X::op_data_value, kvr_op_data_value);
  t.set(X::op_ssvn_name_error, kvr_op_ssvn_name_error);
  t.set(X::op_zprevious, kvr_op_zprevious);
  t.set(X::op_kvalue_all, kvr_op_kvalue_all);
  t.set(X::op_kvalue, kvr_op_kvalue);
  t.set(X::op_kvalue_except, kvr_op_kvalue_except);
  t.set(X::op_ksubscripts_all, kvr_op_ksubscripts_all);
  t.set(X::op_ksubscripts, kvr_op_ksubscripts);
  t.set(X::op_ksubscripts_except, kvr_op_ksubscripts_except);
  t.set(X::op_znew_all, kvr_op_znew_all);
  t.set(X::op_znew, kvr_op_znew);
  t.set(X::op_znew_except, kvr_op_znew_except);
  t.set(X::op_zwrite, kvr_op_zwrite);
  t.set(X::op_zprint_all, kvr_op_zprint_all);
  t.set(X::op_zprint, kvr_op_zprint);

  t.set(X::op_zquote, kvr_op_function<kvr_f_zquote, 1>);
  t.set(X::op_listvalid, kvr_op_function<rt_lists_valid, 1>);
  t.set(X::op_listtostring1, kvr_op_function<rt_lists_to_string, 1>);
  t.set(X::op_listtostring2, kvr_op_function<rt_lists_to_string, 2>);
  t.set(X::op_listfromstring1, kvr_op_function<rt_lists_from_string, 1>);
  t.set(X::op_listfromstring2, kvr_op_function<rt_lists_from_string, 2>);
  t.set(X::op_replace, kvr_op_function<rt_func_replace_all, 6>);
  t.set(X::op_zpcresearch, kvr_op_function<rt_pcre_zpcresearch, 3>);
  t.set(X::op_zpcrematch, kvr_op_function<rt_pcre_zpcrematch, 3>);
  t.set(X::op_zpcrereplace, kvr_op_function<rt_pcre_zpcrereplace, 4>);
  t.set(X::op_zversion, kvr_op_function<kvr_f_zversion, 0>);
  t.set(X::op_zversion_item, kvr_op_function<kvr_f_zversion_item, 1>);
  t.set(X::op_system, kvr_op_function<kvr_f_system, 0>);
  t.set(X::op_storage, kvr_op_function<kvr_f_storage, 0>);

  // The bit strings: the variable or value first, read as $GET reads it (both opcode
  // spellings take either), the $BITLOGIC operands likewise.
  t.set(X::op_bit, kvr_op_function<rt_func_bit_get, 2, 1>);
  t.set(X::op_bit_plain, kvr_op_function<rt_func_bit_get, 2, 1>);
  t.set(X::op_bitcount, kvr_op_function<rt_func_bit_count, 2, 1>);
  t.set(X::op_bitcount_plain, kvr_op_function<rt_func_bit_count, 2, 1>);
  // The last template argument says how many leading operands are read as $GET reads them. Here it
  // is the first of four; in op_bitlogic_and, with 2 and 2, it is both.
  t.set(X::op_bitfind, kvr_op_function<rt_func_bit_find, 4, 1>);
  t.set(X::op_bitfind_plain, kvr_op_function<rt_func_bit_find, 4, 1>);
  t.set(X::op_bitlogic_not, kvr_op_function<rt_func_bit_not, 1, 1>);
  t.set(X::op_bitlogic_and, kvr_op_function<rt_func_bit_and, 2, 2>);
  t.set(X::op_bitlogic_or, kvr_op_function<rt_func_bit_or, 2, 2>);
  t.set(X::op_bitlogic_pack, kvr_op_function<rt_func_bit_pack, 1, 1>);
  // The $ZBIT functions from here on give no such third argument, so their operands are taken as
  // ordinary values, unlike those of $BIT and its relatives above.
  t.set(X::op_zbitstr, kvr_op_function<rt_func_zbitstr, 2>);
  t.set(X::op_zbitlen, kvr_op_function<rt_func_zbitlen, 1>);
  t.set(X::op_zbitcount, kvr_op_function<rt_func_zbitcount, 1>);
  t.set(X::op_zbitget, kvr_op_function<rt_func_zbitget, 2>);
  t.set(X::op_zbitset, kvr_op_function<rt_func_zbitset, 3>);
  t.set(X::op_zbitfind2, kvr_op_function<rt_func_zbitfind, 2>);
  t.set(X::op_zbitfind3, kvr_op_function<rt_func_zbitfind, 3>);
  t.set(X::op_zbitnot, kvr_op_function<rt_func_zbitnot, 1>);
  t.set(X::op_zbitand, kvr_op_function<rt_func_zbitand, 2>);
  t.set(X::op_zbitor, kvr_op_function<rt_func_zbitor, 2>);
  t.set(X::op_zbitxor, kvr_op_function<rt_func_zbitxor, 2>);
  t.set(X::op_zbitcat, kvr_op_function<rt_func_zbitcat, 2>);
  t.set(X::op_zbitextract, kvr_op_function<rt_func_zbitextract, 3>);
  t.set(X::op_zbitrot, kvr_op_function<rt_func_zbitrot, 2>);
  t.set(X::op_zboolean, kvr_op_function<rt_func_zboolean_eval, 3>);
  t.set(X::op_zcrc2, kvr_op_function<rt_zcrc, 2>);
  t.set(X::op_zcrc3, kvr_op_function<rt_zcrc, 3>);

  // Enters the indirection handlers, which are listed in their own unit, into the same array. It
  // must be usable during compilation, since this whole function is, and it must run before the
  // check, which would otherwise find those codes unwired. A set below it would override an entry
  // it made.
  kvr_runtime_wire_indirect(t.handlers);
  // Both codes share one handler, so any difference between a call with and without arguments is
  // left for kvr_op_zfunc to work out.
  t.set(X::op_zfunc, kvr_op_zfunc);
  t.set(X::op_zfunc_args, kvr_op_zfunc);
  t.set(X::op_zcmd, kvr_op_zcmd);

  t.set(X::op_view, kvr_op_ext_unimplemented_args);
  t.set(X::op_break_args, kvr_op_ext_unimplemented_args);
  t.set(X::op_break, kvr_op_ext_unimplemented);
  t.set(X::op_trestart_value, kvr_op_ext_unimplemented);
  return every_code_handled(t.handlers);
}

}  // namespace

// constinit makes the compiler compute the table or reject the program, which is what turns the
// throws above into build errors. The tables are thus complete before any code runs, and being
// const they can be read by several threads without a lock. A const at namespace scope is visible
// to other units only through an earlier extern declaration.
constinit const std::array<Handler, 256> kvr_runtime_main_table = make_main();
constinit const std::array<Handler, 256> kvr_runtime_ext_table = make_extended();
// The two call tables are computed independently of the main table, but from the same wire_calls
// list, so the order of these four definitions does not matter.
constinit const std::array<BuiltinCall, 256> kvr_runtime_call_table = make_calls();
constinit const std::array<OperandCall, 256> kvr_runtime_operand_call_table = make_operand_calls();

}  // namespace kovra
