// Inside the interpreter: the state of one run, the handler signature, the dispatch
// tables and the handler groups. Only the interpreter's own files include this.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/core/rt_binary_oper.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_stack.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

// One call of kvr_runtime_execute.
struct RunState {
  ExecContext* context;
  OpLenta* tape;
  int mode;
  int entry_level;   // the run never unwinds below it
  uint8_t opcode;    // the last one fetched; kOpTrap sends the catch to the trap logic
  int lines;         // ends of line and GOTOs since the last safe point
  int principal;     // 1: the principal device becomes current again at the end
  StackMarks entry;  // both stacks as the caller left them
  int32_t line_end;  // tape length once the run's line is on it: the run's own level traps there
  mexception error;  // the error being handled
  bool pass_on;      // the error leaves the run when it ends
};

// Each handler runs one opcode, its operands read from the tape after it; true goes on
// with the next opcode, false ends the run.
using Handler = bool (*)(RunState&);

extern const std::array<Handler, 256> kvr_runtime_main_table;
extern const std::array<Handler, 256> kvr_runtime_ext_table;

inline constexpr uint8_t kOpTrap = 253;
inline constexpr int kSafePointLines = 1024;

// Lines recorded with the interpreter's own errors.
enum RuntimeLine : int {
  rl_bytecode = 150,
  rl_unimplemented = 170,
  rl_job_entry = 230,
  rl_zguid = 310,
  rl_select = 420,
  rl_max_index = 510,
  rl_ztrap = 910,
  rl_syntax = 920,
};

// ---- the tape -------------------------------------------------------------------------

inline uint8_t tape_u8(RunState& r) { return r.tape->data[r.tape->read_pos++]; }
inline uint16_t tape_u16(RunState& r) { return rt_op_lenta_get_word(*r.tape); }
inline uint32_t tape_u32(RunState& r) { return rt_op_lenta_get_dword(*r.tape); }
inline void tape_skip(RunState& r, uint32_t distance) { r.tape->read_pos += int32_t(distance); }
// A string operand that stands in the tape (u16 length, then the bytes), pushed.
inline const Value* tape_string(RunState& r) {
  const uint16_t length = tape_u16(r);
  const Value* v = rt_var_push_bytes(length, reinterpret_cast<const char*>(r.tape->data + r.tape->read_pos));
  tape_skip(r, length);
  return v;
}

// A name operand that stands in the tape, read in place: its u16 length and bytes are a
// string Value already. For handlers that look the name up and keep no pointer to it.
inline const Value* tape_name(RunState& r) {
  const Value* v = rt_var_at(r.tape->data + r.tape->read_pos);
  tape_skip(r, uint32_t(2 + rt_var_string_length(v)));
  return v;
}

// A site slot (kvr_local.h's name sites) in the running tape, stepped past.
inline uint8_t* tape_site(RunState& r) {
  uint8_t* slot = r.tape->data + r.tape->read_pos;
  r.tape->read_pos += int32_t(kSiteSlotSize);
  return slot;
}

// ---- operands ---------------------------------------------------------------------------

inline const Value* pop_value() { return kvr_runtime_util_get(rt_stack_pop()); }

// The stacks cut back to a frame's marks (kvr_runtime_reset_stacks: the current frame's).
inline void kvr_runtime_reset_stacks_to(const StackFrame& frame) {
  rt_var_stack_restore(frame.saved_string_top);
  rt_stack_set_depth(std::size_t(frame.saved_eval_depth));
}

// A handler's last step: push its result, or cut the command's temporaries, and go on.
inline bool push_result(const Value* v) {
  rt_stack_push(v);
  return true;
}
inline bool cut_and_go_on() {
  kvr_runtime_reset_stacks_to(*rt_frame_current());
  return true;
}

// ---- the run -------------------------------------------------------------------------

// Every 1024 ends of line and GOTOs: freeze and terminate requests, then Ctrl-C.
inline void kvr_runtime_count_line(RunState& r) {
  if (++r.lines < kSafePointLines) return;
  r.lines = 0;
  db_wait_checks();
}
// The end of a line (op 205), also where IF, ELSE, QUIT and FOR skip the rest of one:
// the innermost FOR goes on, else the run ends at its own level, an XECUTE level is
// left, or the level's next routine line follows. $ETRAP code ends as op 78 does.
bool kvr_runtime_end_of_line(RunState& r);

// ---- levels and routine lines (kvr_runtime_lines.cpp) --------------------------------

// Leaves the current level: its caller's tape back, the frame popped.
void kvr_runtime_leave_level(RunState& r);
// The routine line at the current code offset appended to the tape at the length the
// frame recorded, the read position on its first byte, the code offset past it.
void kvr_runtime_put_line(RunState& r, const StackFrame& frame);
// From the current code offset, skips the lines deeper than the frame's dot level; false
// when the next line is not one of its level (the block has ended).
bool kvr_runtime_find_block_line(StackFrame& frame);
// The first code byte of the line record at the current code offset.
uint8_t kvr_runtime_line_kind();

// ---- calls (kvr_runtime_ops_calls.cpp) -------------------------------------------------

// QUIT (224), QUIT with a value (225, the value fetched) and the end of the routine (206).
bool kvr_runtime_quit(RunState& r, uint8_t op, const Value* value);

// ---- FOR (kvr_runtime_ops_for.cpp) -------------------------------------------------------

// At the end of a line of the current frame: the innermost FOR jumps to its body or next
// argument (true), finished loops are removed; false when none is left.
bool kvr_runtime_for_continue(RunState& r, StackFrame& frame);
// The next pass of an argumentless FOR, the frame's innermost loop: the stacks cut back
// to the loop's marks, the body again (code appended behind the line meanwhile spent).
inline bool kvr_runtime_for_forever_pass(RunState& r, StackFrame& frame, const ForRecord& loop) {
  kvr_runtime_reset_stacks_to(frame);
  r.tape->length = loop.tape_length;
  r.tape->read_pos = loop.body;
  return true;
}

// ---- trapping (kvr_runtime_trap.cpp) ------------------------------------------------------

// The end of $ETRAP code (op 78).
bool kvr_runtime_trap_end(RunState& r);
// An error inside trap code: the levels above the lowest one that runs a trap are left,
// and that one too unless it is the run's own level (none: the current level alone).
void kvr_runtime_unwind(RunState& r);

// ---- handler groups (one file each) -------------------------------------------------

// Values and operators: pushes, arithmetic, comparisons, short circuits, jumps,
// references and subscripts.
bool kvr_op_nop(RunState& r);
bool kvr_op_push_pool8(RunState& r);
bool kvr_op_push_pool16(RunState& r);
bool kvr_op_push_inline(RunState& r);
bool kvr_op_push_inline_view(RunState& r);
bool kvr_op_push_null(RunState& r);
bool kvr_op_fetch(RunState& r);
bool kvr_op_plus(RunState& r);
bool kvr_op_negate(RunState& r);
bool kvr_op_not(RunState& r);
bool kvr_op_jump_false8(RunState& r);
bool kvr_op_jump_false16(RunState& r);
bool kvr_op_jump8(RunState& r);
bool kvr_op_jump16(RunState& r);
bool kvr_op_select_none(RunState& r);
bool kvr_op_and_then8(RunState& r);
bool kvr_op_and_then16(RunState& r);
bool kvr_op_or_else8(RunState& r);
bool kvr_op_or_else16(RunState& r);
bool kvr_op_not_and_then8(RunState& r);
bool kvr_op_not_and_then16(RunState& r);
bool kvr_op_not_or_else8(RunState& r);
bool kvr_op_not_or_else16(RunState& r);
bool kvr_op_local_ref_pool8(RunState& r);
bool kvr_op_local_ref_pool16(RunState& r);
bool kvr_op_local_ref_inline(RunState& r);
bool kvr_op_global_ref_pool8(RunState& r);
bool kvr_op_global_ref_pool16(RunState& r);
bool kvr_op_global_ref_inline(RunState& r);
bool kvr_op_global_env_ref_pool8(RunState& r);
bool kvr_op_global_env_ref_pool16(RunState& r);
bool kvr_op_global_env_ref_inline(RunState& r);
bool kvr_op_ssvn_ref_pool8(RunState& r);
bool kvr_op_ssvn_ref_pool16(RunState& r);
bool kvr_op_ssvn_ref_inline(RunState& r);
bool kvr_op_naked_ref(RunState& r);
bool kvr_op_add_subscripts(RunState& r);
bool kvr_op_set_subscripts(RunState& r);

// A binary operator: both operands popped and fetched (the left one first) and its
// result given; as an instruction, the result pushed. The negated form applies not to it.
template <const Value* (*Operator)(const Value*, const Value*)>
const Value* kvr_call_binary() {
  const Value* right = rt_stack_pop();
  const Value* left = kvr_runtime_util_get(rt_stack_pop());
  return Operator(left, kvr_runtime_util_get(right));
}
template <const Value* (*Operator)(const Value*, const Value*)>
bool kvr_op_binary(RunState&) {
  return push_result(kvr_call_binary<Operator>());
}
// An arithmetic operator with its fast path: two int32 operands are worked out here,
// any other pair goes to the operator (variable references fetched first, the left one
// first). The result takes the left operand's place on the EvalStack.
template <SmallArith Small, const Value* (*Operator)(const Value*, const Value*)>
bool kvr_op_arithmetic(RunState&) {
  const Value* right = rt_stack_pop();
  const Value* left = rt_stack_top();
  int64_t result;
  if (rt_var_kind(left) == vk_int32 && rt_var_kind(right) == vk_int32 &&
      rt_binary_oper_small(Small, rt_var_int32(left), rt_var_int32(right), &result)) {
    rt_stack_set_top(rt_binary_oper_push_integer(result));
    return true;
  }
  left = kvr_runtime_util_get(left);
  right = kvr_runtime_util_get(right);
  const Value* small = rt_binary_oper_small_values(Small, left, right);
  rt_stack_set_top(small ? small : Operator(left, right));
  return true;
}
// A fetched value and an int32 constant worked out as the arithmetic operators do.
template <SmallArith Small, const Value* (*Operator)(const Value*, const Value*)>
const Value* kvr_arithmetic_int(const Value* left, int32_t right) {
  int64_t result;
  if (rt_var_kind(left) == vk_int32 && rt_binary_oper_small(Small, rt_var_int32(left), right, &result))
    return rt_binary_oper_push_integer(result);
  return Operator(left, rt_var_push_int(right));
}
// The same with its right side an int32 constant on the tape (op_add_int and the others).
template <SmallArith Small, const Value* (*Operator)(const Value*, const Value*)>
bool kvr_op_arithmetic_int(RunState& r) {
  const auto right = static_cast<int32_t>(tape_u32(r));
  rt_stack_set_top(kvr_arithmetic_int<Small, Operator>(kvr_runtime_util_get(rt_stack_top()), right));
  return true;
}
// x="" or x'="" of a fetched value: only the empty string equals the empty string, never
// a number.
inline const Value* kvr_equal_empty(const Value* v, bool equal) {
  const bool empty = rt_var_is_string(v) && rt_var_string_length(v) == 0;
  return rt_var_push_int(empty == equal ? 1 : 0);
}
template <bool Equal>
bool kvr_op_equal_empty(RunState&) {
  rt_stack_set_top(kvr_equal_empty(kvr_runtime_util_get(rt_stack_top()), Equal));
  return true;
}
template <const Value* (*Operator)(const Value*, const Value*)>
bool kvr_op_negated(RunState&) {
  const Value* right = rt_stack_pop();
  const Value* left = kvr_runtime_util_get(rt_stack_pop());
  rt_stack_push(rt_var_not(Operator(left, kvr_runtime_util_get(right))));
  return true;
}

// Variables: the fetch of a local by name, $DATA, $GET, $NAME, $ORDER, $QUERY,
// $INCREMENT, $REFERENCE, KILL, KVALUE, KSUBSCRIPTS, NEW, ZNEW, MERGE and the listing.
bool kvr_op_local_value_pool8(RunState& r);
bool kvr_op_local_value_pool16(RunState& r);
bool kvr_op_local_value_inline(RunState& r);
bool kvr_op_local_view_pool8(RunState& r);
bool kvr_op_local_view_pool16(RunState& r);
bool kvr_op_local_view_inline(RunState& r);
bool kvr_op_data(RunState& r);
bool kvr_op_data_value(RunState& r);
bool kvr_op_ssvn_name_error(RunState& r);
bool kvr_op_get1(RunState& r);
bool kvr_op_get2(RunState& r);
bool kvr_op_name1(RunState& r);
bool kvr_op_name2(RunState& r);
bool kvr_op_order1(RunState& r);
bool kvr_op_order2(RunState& r);
template <RefKind Kind>
bool kvr_op_order_site(RunState& r);
template <bool Equal>
bool kvr_op_local_equal_empty(RunState& r);
bool kvr_op_zprevious(RunState& r);
bool kvr_op_query1(RunState& r);
bool kvr_op_query2(RunState& r);
bool kvr_op_increment1(RunState& r);
bool kvr_op_increment2(RunState& r);
bool kvr_op_reference(RunState& r);
bool kvr_op_new_reference(RunState& r);
bool kvr_op_new_reference_value(RunState& r);
// The marker byte of a KILL or NEW list: the opcode itself.
bool kvr_op_mark(RunState& r);
bool kvr_op_kill_all(RunState& r);
bool kvr_op_kill(RunState& r);
bool kvr_op_kill_marked(RunState& r);
bool kvr_op_kill_except(RunState& r);
bool kvr_op_kvalue_all(RunState& r);
bool kvr_op_kvalue(RunState& r);
bool kvr_op_kvalue_except(RunState& r);
bool kvr_op_ksubscripts_all(RunState& r);
bool kvr_op_ksubscripts(RunState& r);
bool kvr_op_ksubscripts_except(RunState& r);
bool kvr_op_new_all(RunState& r);
bool kvr_op_new_name(RunState& r);
bool kvr_op_new_marked(RunState& r);
bool kvr_op_new_except(RunState& r);
bool kvr_op_new_name_value(RunState& r);
bool kvr_op_znew_all(RunState& r);
bool kvr_op_znew(RunState& r);
bool kvr_op_znew_except(RunState& r);
bool kvr_op_merge(RunState& r);
bool kvr_op_zwrite_all(RunState& r);

// The listings (kvr_runtime_ops_listing.cpp): ZWRITE of a reference, ZPRINT.
bool kvr_op_zwrite(RunState& r);
bool kvr_op_zprint_all(RunState& r);
bool kvr_op_zprint(RunState& r);
bool kvr_op_text(RunState& r);

// Entry-reference texts split at run time (kvr_runtime_ops_refsplit.cpp).
bool kvr_op_split_routine_ref(RunState& r);
bool kvr_op_split_label_routine(RunState& r);
bool kvr_op_split_entry_ref(RunState& r);

// SET: the special-variable targets and op 67.
enum SvnTarget : int32_t {
  st_etrap = 1, st_ecode, st_zerror, st_x, st_y, st_reference, st_key, st_device, st_ztrap,
};
template <SvnTarget Code>
bool kvr_op_svn_target(RunState&) {
  rt_stack_push(kvr_runtime_push_svn_target(Code));
  return true;
}
bool kvr_op_set(RunState& r);
bool kvr_op_set_local_pool8(RunState& r);
bool kvr_op_set_local_pool16(RunState& r);
bool kvr_op_set_local_inline(RunState& r);
bool kvr_op_set_local_add_int(RunState& r);
bool kvr_op_set_local_call(RunState& r);
// SET of an unsubscripted local at its name site (a site slot on the running tape): in
// place when the site's entry holds and the value has the old one's header, else stored
// through the look-up.
[[gnu::always_inline]] inline void kvr_runtime_set_local_at(uint8_t* slot, const Value* name, const Value* value) {
  if (!kvr_local_site_set_in_place(slot, value)) kvr_local_set_at(slot, name, value);
}

// WRITE and the device's special variables.
bool kvr_op_write_expr(RunState& r);
bool kvr_op_write_char(RunState& r);
bool kvr_op_write_tab(RunState& r);
bool kvr_op_write_formfeed(RunState& r);
bool kvr_op_write_newline(RunState& r);
bool kvr_op_x(RunState& r);
bool kvr_op_y(RunState& r);
bool kvr_op_key(RunState& r);
bool kvr_op_za(RunState& r);
bool kvr_op_zb(RunState& r);
bool kvr_op_io(RunState& r);
bool kvr_op_principal(RunState& r);
bool kvr_op_zeof(RunState& r);
bool kvr_op_device_value(RunState& r);

// The device commands: OPEN, USE, CLOSE, READ and ZZDUMP.
bool kvr_op_open(RunState& r);
bool kvr_op_use(RunState& r);
bool kvr_op_close(RunState& r);
bool kvr_op_close_all(RunState& r);
bool kvr_op_read(RunState& r);
bool kvr_op_read_char(RunState& r);
bool kvr_op_zzdump(RunState& r);

// The process's special variables: time, ids, transaction level, namespace.
bool kvr_op_horolog(RunState& r);
bool kvr_op_ztimestamp(RunState& r);
bool kvr_op_ztimezone(RunState& r);
bool kvr_op_zhorolog(RunState& r);
bool kvr_op_job_id(RunState& r);
bool kvr_op_zguid(RunState& r);
bool kvr_op_tlevel(RunState& r);
bool kvr_op_znspace_value(RunState& r);
bool kvr_op_znspace(RunState& r);

// $VIEW (kvr_runtime_ops_view.cpp): the arguments resolved, handed to the function.
bool kvr_op_view(RunState& r);
// $ZDLL (kvr_runtime_ops_zdll.cpp): the library calls, and the re-raise of an error
// recorded during them.
bool kvr_op_zdll(RunState& r);

// Process control: HANG, JOB, $ZPARENT, $ZCHILD.
bool kvr_op_hang(RunState& r);
bool kvr_op_job(RunState& r);
bool kvr_op_zparent(RunState& r);
bool kvr_op_zchild(RunState& r);

// Errors and frames: $ECODE, $ZERROR, $ETRAP, $ZTRAP, $ESTACK, $STACK, $QUIT, $ZNAME,
// $TEST, the NEW forms of those, ZTRAP and a stored line's SYNTAX.
bool kvr_op_ecode(RunState& r);
bool kvr_op_zerror(RunState& r);
bool kvr_op_etrap(RunState& r);
bool kvr_op_ztrap_value(RunState& r);
bool kvr_op_estack(RunState& r);
bool kvr_op_stack_level(RunState& r);
bool kvr_op_stack1(RunState& r);
bool kvr_op_stack2(RunState& r);
bool kvr_op_quit_flag(RunState& r);
bool kvr_op_zname(RunState& r);
bool kvr_op_test_value(RunState& r);
bool kvr_op_new_etrap(RunState& r);
bool kvr_op_new_etrap_value(RunState& r);
bool kvr_op_new_estack(RunState& r);
bool kvr_op_new_test(RunState& r);
bool kvr_op_new_test_value(RunState& r);
bool kvr_op_ztrap(RunState& r);
bool kvr_op_ztrap_plain(RunState& r);
bool kvr_op_syntax_error(RunState& r);

// LOCK (kvr_runtime_ops_lock.cpp): the three forms with a name list, and the
// argumentless form. Its markers are kvr_op_mark's.
bool kvr_op_lock(RunState& r);
bool kvr_op_lock_add(RunState& r);
bool kvr_op_lock_remove(RunState& r);
bool kvr_op_lock_release_all(RunState& r);

// Transactions: TSTART, TCOMMIT, TROLLBACK, TRESTART, ZSYNC.
bool kvr_op_tstart(RunState& r);
bool kvr_op_tcommit(RunState& r);
bool kvr_op_trollback(RunState& r);
bool kvr_op_trestart(RunState& r);
bool kvr_op_zsync(RunState& r);

// Control: postconditionals, IF, ELSE, the end of a line, HALT, the prefix, and the
// codes that raise by design or are still to come.
bool kvr_op_postcond(RunState& r);
bool kvr_op_if_test(RunState& r);
bool kvr_op_if(RunState& r);
bool kvr_op_else(RunState& r);
bool kvr_op_if_then(RunState& r);
bool kvr_op_end_of_line(RunState& r);
bool kvr_op_return_code(RunState& r);
bool kvr_op_halt(RunState& r);
bool kvr_op_prefix(RunState& r);
bool kvr_op_invalid(RunState& r);
bool kvr_op_bytecode(RunState& r);
bool kvr_op_ext_bytecode(RunState& r);
bool kvr_op_unimplemented(RunState& r);
bool kvr_op_ext_unimplemented_args(RunState& r);
bool kvr_op_ext_unimplemented(RunState& r);

// Routine lines: argumentless DO, dotted lines, the end of the routine.
bool kvr_op_do_block(RunState& r);
bool kvr_op_line_level(RunState& r);
bool kvr_op_end_of_routine(RunState& r);

// Calls: call records and their actuals, the name and label checks, DO, $$, GOTO, QUIT,
// %ZCMD and %ZFUNC, WRITE /mnemonic.
bool kvr_op_call_record(RunState& r);
bool kvr_op_call_record_offset(RunState& r);
bool kvr_op_arg_absent(RunState& r);
bool kvr_op_arg_value(RunState& r);
bool kvr_op_arg_reference(RunState& r);
bool kvr_op_actuals_end(RunState& r);
bool kvr_op_check_name(RunState& r);
bool kvr_op_check_label(RunState& r);
bool kvr_op_do_call(RunState& r);
bool kvr_op_do_call_if(RunState& r);
bool kvr_op_extrinsic(RunState& r);
bool kvr_op_extrinsic_args(RunState& r);
bool kvr_op_goto(RunState& r);
bool kvr_op_goto_if(RunState& r);
bool kvr_op_quit(RunState& r);
bool kvr_op_quit_value(RunState& r);
bool kvr_op_zfunc(RunState& r);
bool kvr_op_zcmd(RunState& r);
bool kvr_op_write_mnemonic(RunState& r);

// The formal list of a called level binds its actual parameters.
bool kvr_op_formals_end(RunState& r);

// Code compiled at run time: XECUTE and name indirection.
bool kvr_op_xecute(RunState& r);
bool kvr_op_name_indirect(RunState& r);

// FOR.
bool kvr_op_for_begin(RunState& r);
bool kvr_op_for_forever(RunState& r);
bool kvr_op_for_value(RunState& r);
bool kvr_op_for_step(RunState& r);
bool kvr_op_for_range(RunState& r);

// Trapping: the trap logic, entered by the catch (never from the tape), and op 78.
bool kvr_op_trap(RunState& r);
bool kvr_op_trap_end(RunState& r);

// Built-in functions (kvr_runtime_ops_strings.cpp): a function of values called with the
// `Given` arguments on the stack, popped and fetched in source order; the arguments it
// takes beyond them are absent and handed on as null. The first `Undefined` arguments
// are read as $GET reads them, an undefined variable handed on as null (the bit strings).
template <class>
struct FunctionArity;
template <class... Args>
struct FunctionArity<const Value* (*)(Args...)> {
  static constexpr std::size_t value = sizeof...(Args);
};
template <auto Function, std::size_t Given, std::size_t Undefined = 0>
const Value* kvr_call_function() {
  std::array<const Value*, FunctionArity<decltype(Function)>::value> args;
  static_assert(Given <= args.size() && Undefined <= Given);
  // A call without arguments has no array to pop into (its data() may be null).
  if constexpr (Given > 0) rt_stack_pop_n(Given, args.data());
  for (std::size_t i = Given; i < args.size(); ++i) args[i] = nullptr;
  for (std::size_t i = 0; i < Given; ++i)
    if (args[i] != nullptr)
      args[i] = i < Undefined ? kvr_runtime_util_get_if_defined(args[i]) : kvr_runtime_util_get(args[i]);
  return std::apply(Function, args);
}
template <auto Function, std::size_t Given, std::size_t Undefined = 0>
bool kvr_op_function(RunState&) {
  return push_result(kvr_call_function<Function, Given, Undefined>());
}

// The built-ins op_set_local_call stores the result of (kvr_opcode_calls_into_local),
// by their main code: each takes its arguments off the stack and gives its result.
using BuiltinCall = const Value* (*)();
extern const std::array<BuiltinCall, 256> kvr_runtime_call_table;
// Such a built-in as an instruction of its own: its result pushed.
template <BuiltinCall Call>
bool kvr_op_call(RunState&) {
  return push_result(Call());
}
// The same built-ins as op_call_operands calls them: their arguments
// (kvr_opcode_call_arguments of them) read at the cursor on the tape, the result and the
// cursor past them handed back together, in registers (kvr_runtime_operands.h).
struct OperandResult {
  const Value* value;
  uint8_t* at;
};
using OperandCall = OperandResult (*)(uint8_t* at);
extern const std::array<OperandCall, 256> kvr_runtime_operand_call_table;
bool kvr_op_call_operands(RunState& r);
bool kvr_op_set_local_call_operands(RunState& r);
// A function of counted arguments ($CHAR, $ZCONVERT, the packed-integer builders): the
// count on the tape, the arguments popped and fetched in source order.
template <const Value* (*Function)(int, const Value* const*)>
bool kvr_op_counted(RunState& r) {
  const int count = tape_u8(r);
  std::array<const Value*, 255> args;
  rt_stack_pop_n(std::size_t(count), args.data());
  for (int i = 0; i < count; ++i) args[i] = kvr_runtime_util_get(args[i]);
  return push_result(Function(count, args.data()));
}

// SET targets of function form: the form codes, the target pushed with its operands
// (the variable's reference and the function's other arguments, not fetched), and the
// store of op 67 into one.
enum FnTargetForm : int32_t {
  ft_qsubscript = 1, ft_extract, ft_extract_at, ft_extract_range, ft_piece, ft_piece_at, ft_piece_range,
  ft_list, ft_list_at, ft_list_range, ft_bit,
};
template <FnTargetForm Form, int Operands>
bool kvr_op_fn_target(RunState&) {
  FnTarget* target = kvr_runtime_push_fn_target(Form);
  for (int i = Operands - 1; i >= 0; --i) target->args[i] = rt_stack_pop();
  rt_stack_push(reinterpret_cast<const Value*>(target));
  return true;
}
void kvr_runtime_set_function_target(const FnTarget& target, const Value* value);
// The new whole value of a SET $LIST target (forms ft_list to ft_list_range) from the
// variable's old one.
const Value* kvr_runtime_set_list_target(const FnTarget& target, const Value* old, const Value* value);
// $LISTBUILD: its argument count on the tape.
bool kvr_op_listbuild(RunState& r);

}  // namespace kovra
