// The reference dispatch: every read, write, test and kill of a variable goes through
// one of these, which put the reference's subscripts into canonic form (in place: the
// record changes) and hand the operation to the layer of its kind: local variables,
// globals or structured system variables. Also the operand fetch and the completion of
// a naked reference ^(...).
#pragma once

#include "engine/core/kvr_opcodes.h"
#include "engine/core/rt_var.h"

namespace kovra {

struct ExecContext;
struct StackFrame;

// A subscript held in a string that is a canonic number becomes that number, so "12"
// and 12 name one node while "012", "12.0" and "+12" stay strings.
inline void kvr_runtime_util_canonicalise(RefRecord& ref) {
  for (int i = 0; i < ref.count; ++i) {
    const Value* s = ref.subscripts[i];
    const Value* number;
    if (rt_var_is_string(s) && rt_var_to_number(s, &number, nm_canonic)) ref.subscripts[i] = number;
  }
}

// Every dispatcher but the fetch takes a vk_ref. A typed number raises the operation's
// FUNCTION or COMMAND error; any other Value, or a record of no known kind, raises
// BYTECODE: compiled code never hands one over.

// $DATA: 0, 1, 10 or 11.
const Value* kvr_runtime_util_data(const Value* ref);
// $ORDER and $QUERY; a null direction is forward.
const Value* kvr_runtime_util_order(const Value* ref, const Value* direction);
const Value* kvr_runtime_util_query(const Value* ref, const Value* direction);
// $GET: the value, or when there is none the empty string (null with null_when_absent).
const Value* kvr_runtime_util_get_defined(const Value* ref, bool null_when_absent);
// $DATA(ref,target): the target receives the node's value where there is one; a
// structured variable sets it itself (or refuses a target).
const Value* kvr_runtime_util_data_value(const Value* ref, const Value* target);
// SET $BIT(var,position)=bit: RANGE for a position outside 1 to 262104.
void kvr_runtime_util_set_bit(const Value* ref, const Value* position, const Value* bit);
// SET: the value is a fetched one.
void kvr_runtime_util_set(const Value* ref, const Value* value);
// $INCREMENT: the new value; a null increment adds 1.
const Value* kvr_runtime_util_increment(const Value* ref, const Value* increment);
// KILL, KVALUE and KSUBSCRIPTS; the StringStack is as it was afterwards.
void kvr_runtime_util_kill(const Value* ref);
void kvr_runtime_util_kvalue(const Value* ref);
void kvr_runtime_util_ksubscripts(const Value* ref);

// A vk_ref as it is; a vk_naked_ref joined with the naked indicator into a new global
// reference: the indicator's last subscript replaced by the naked subscripts. NAKED (M1)
// without an indicator to join, SUBSCRIPT beyond 63 subscripts, BYTECODE for another Value.
Value* kvr_runtime_util_resolve_naked(const Value* ref);

// The value a vk_ref or vk_naked_ref names; an undefined node raises UNDEFINED.
const Value* kvr_runtime_util_read(const Value* ref);
// An operand read as $GET reads it: the value a vk_ref or vk_naked_ref names, null when
// the node is undefined; any other Value is its own operand.
const Value* kvr_runtime_util_get_if_defined(const Value* v);

// The operand fetch: a reference is replaced by the value it names, any other Value is
// its own operand.
inline const Value* kvr_runtime_util_get(const Value* v) {
  const int kind = rt_var_kind(v);
  return kind == vk_ref || kind == vk_naked_ref ? kvr_runtime_util_read(v) : v;
}

// ---- code compiled at run time (kvr_runtime_indirect.cpp) ------------------------------

// Runs the code just compiled into the context's run-time parser: appends it to the
// running tape behind a return frame (op 109 back to the read position and length of
// now) and moves the read position to its first byte. MAXOBJCODE, the running tape
// untouched, when the tape would pass 32,767 bytes.
void kvr_runtime_util_append_code(ExecContext& context);

// A local name given as a text that starts with "@" (op 145): the text is compiled as
// one local name and run, and that code pushes the reference. SYNTAX "NAME REQUIRED"
// (shown without the "@") unless the whole text is one.
void kvr_runtime_util_indirect_lname(ExecContext& context, const Value* text);
// A name given as a text that starts with "@" (op 201): the atom after the "@" is
// compiled and run, and op 201 judges its value in turn. SYNTAX "NAME INDIRECTION
// REQUIRED" unless the rest of the text is one atom.
void kvr_runtime_util_indirect_name(ExecContext& context, const Value* text);

// ---- routine slots (kvr_runtime_util_slots.cpp) -------------------------------------

// Every routine slot holding this routine of this namespace (string Values, compared
// byte for byte with the names as the slots keep them: the namespace in upper case, the
// routine's first 31 characters) becomes free, so that the routine is loaded again when
// next needed; a level still running in it then meets EDITED. A null routine drops every
// routine of the namespace (KILL of the whole routine global); a null namespace nothing.
void kvr_runtime_util_drop_routine(const Value* nspace, const Value* routine);

// ---- FOR records (kvr_runtime_ops_for.cpp) ------------------------------------------

// One active FOR loop of a level, newest first in the frame's list. Making one moves the
// frame's stack marks up, so the loop variable's reference and the values pushed before
// survive the cut after every command; removing it puts the marks back.
struct ForRecord {
  int32_t kind;            // the FOR opcode that last ran for it; 0 until one has
  int32_t pending;         // arguments not yet started
  int32_t body;            // tape position of the loop body
  int32_t next;            // tape position of the next argument's code
  int32_t tape_length;     // the tape's length when the loop began: code appended since is spent
  const Value* variable;   // the loop variable's reference; null for the argumentless FOR
  uint8_t variable_site[kSiteSlotSize];  // an unsubscripted variable's name site (kvr_local.h)
  StackMark saved_string_top;
  int32_t saved_eval_depth;
  int32_t ascending;       // 1 when the increment is not negative
  // An unsubscripted variable stepped by an int32 increment up to an int32 limit (when the
  // argument has one): both kept as numbers too, for the step in place.
  bool int_step;
  int32_t int_increment;
  int32_t int_limit;
  alignas(8) unsigned char start[16];  // +start, +increment, +limit as Values
  alignas(8) unsigned char increment[16];
  alignas(8) unsigned char limit[16];
  ForRecord* older;
};

// A new record at the head of the current frame's list (MEMORY when the heap has no room).
ForRecord* kvr_runtime_util_push_nested(const Value* variable, int32_t pending, int32_t body, int32_t next);
// Removes the current frame's newest record.
void kvr_runtime_util_pop_nested();
// Removes every record of a frame, newest first (a level left, an error passed on).
void kvr_runtime_util_pop_all_nested(StackFrame* frame);

}  // namespace kovra
