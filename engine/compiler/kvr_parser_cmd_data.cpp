// The argument compilers of the data commands: SET, KILL, KVALUE, KSUBSCRIPTS, NEW, MERGE, LOCK.
#include <cstring>
#include <string>
#include <string_view>

#include "engine/compiler/kvr_parser_command_form.h"
#include "engine/compiler/kvr_parser_commands.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_fuse.h"
#include "engine/compiler/kvr_parser_intrinsic.h"
#include "engine/core/rt_error.h"

namespace kovra {

namespace {

constexpr const char* kSetModule = "kvr_parser_set";
// Name lists count their names in one byte.
constexpr int kMaxNames = 255;
// References one LOCK argument may name.
constexpr int kMaxLockRefs = 256;
// op_set counts its targets in one byte.
constexpr int kMaxSetTargets = 255;

// ---- SET ----

// Special variables SET assigns, by their full names, in the order tried.
struct SetVariable {
  std::string_view name;
  Opcode op;
};
constexpr SetVariable kSetVariables[] = {
    {"ZREFERENCE", Opcode::op_target_reference}, {"REFERENCE", Opcode::op_target_reference},
    {"ZTRAP", Opcode::op_target_ztrap},          {"ETRAP", Opcode::op_target_etrap},
    {"DEVICE", Opcode::op_target_device},        {"ECODE", Opcode::op_target_ecode},
    {"ZERROR", Opcode::op_target_zerror},        {"KEY", Opcode::op_target_key},
    {"X", Opcode::op_target_x},                  {"Y", Opcode::op_target_y},
};

// Functions SET assigns through: a reference, then expressions; the op by argument
// count from least on.
struct SetFunction {
  std::string_view name;
  int least;
  int most;
  // Indexed by argument count minus least: PIECE has least 2, so three arguments take ops[1],
  // op_target_piece3. The entries in use number most - least + 1.
  Opcode ops[3];
};
constexpr SetFunction kSetFunctions[] = {
    {"BIT", 2, 2, {Opcode::op_target_bit}},
    {"QSUBSCRIPT", 2, 2, {Opcode::op_target_qsubscript}},
    {"LIST", 1, 3, {Opcode::op_target_list1, Opcode::op_target_list2, Opcode::op_target_list3}},
    {"EXTRACT", 1, 3, {Opcode::op_target_extract1, Opcode::op_target_extract2, Opcode::op_target_extract3}},
    {"PIECE", 2, 4, {Opcode::op_target_piece2, Opcode::op_target_piece3, Opcode::op_target_piece4}},
};

// After "$", the name and "(" (matched characters): the arguments, ")" and the op.
int compile_set_function(ParserContext& context, const SetFunction& function, int matched) {
  const ParserMark saved = kvr_parser_mark(context);
  context.cursor += matched;
  if (kvr_parser_compile_glvn(context, false) <= 0) return fail(context, saved);
  int count = 1;
  // Stops after most arguments, so an extra comma is left under the cursor and fails the ")" test
  // below; too few arguments fail there as well.
  for (; count < function.most && at_char(context, ','); ++count) {
    ++context.cursor;
    if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  }
  if (count < function.least || !at_char(context, ')')) return fail(context, saved);
  ++context.cursor;
  put_op(context, function.ops[count - function.least]);
  return kvr_parser_consumed(context, saved);
}

// A variable in write context, a special variable or a function form.
int compile_set_target(ParserContext& context) {
  if (!at_char(context, '$')) return kvr_parser_compile_glvn(context, false);
  for (const SetVariable& variable : kSetVariables) {
    const int n = kvr_parser_match_svn_name(context, variable.name);
    if (n <= 0) continue;
    put_op(context, variable.op);
    context.cursor += n;
    return n;
  }
  for (const SetFunction& function : kSetFunctions) {
    const int n = kvr_parser_match_function_name(context, function.name);
    if (n > 0) return compile_set_function(context, function, n);
  }
  // A "$" name outside both tables cannot be a target; nothing has been emitted or consumed yet,
  // so 0 needs no restore.
  return 0;
}

// One target or a parenthesised list: the count, or 0 when none fits.
int compile_set_targets(ParserContext& context) {
  // The result is the number of targets, not of characters; the cursor has moved past them, and
  // the caller works out the characters from its own mark.
  if (!at_char(context, '(')) return compile_set_target(context) > 0 ? 1 : 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  int count = 0;
  for (;;) {
    // An empty list fails here too, as does a comma with nothing after it, since each pass starts
    // by needing a target.
    if (compile_set_target(context) <= 0 || ++count > kMaxSetTargets) return fail(context, saved);
    if (at_char(context, ')')) break;
    if (!at_char(context, ',')) return fail(context, saved);
    ++context.cursor;
  }
  ++context.cursor;
  return count;
}

// SET of one unsubscripted local: nothing of the target is evaluated before the value,
// so the value comes first and the target's name goes with the store (op_set_local).
int compile_set_local(ParserContext& context, const ParserMark& saved, std::string_view target) {
  // The tape's copy of the name is written over by the value's code.
  const std::string name(target);
  // Only the emitted code is rolled back: the cursor stays on the "=" that is skipped below. The
  // reference just compiled for the target is dropped, as the store will carry the name.
  kvr_parser_restore_line(context, saved.line);
  // Only a $ORDER fused in the value's own code may take the store.
  context.fused_order = context.fused_order_end = -1;
  ++context.cursor;
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  // Each way is tried when the one before did not take the store: fusing it into the value's code,
  // then, after fusing views, into a call, and at last a separate kTripleLocalSet carrying the
  // name.
  if (!kvr_parser_fuse_set_local(context, saved.line.length, name)) {
    kvr_parser_fuse_views(context, saved.line.length);
    if (!kvr_parser_fuse_call_store(context, saved.line.length, name))
      kvr_parser_emit_literal(name.data(), name.size(), kTripleLocalSet, context);
  }
  return kvr_parser_consumed(context, saved);
}

// Targets are compiled before the value, and op_set follows with their count: SET (A,B)=1 gives
// the references A and B, the value 1, then op_set and the byte 2. SET A=1 leaves through
// compile_set_local, which puts the value first.
int compile_set_normal(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  const int count = compile_set_targets(context);
  if (count <= 0 || !at_char(context, '=')) return fail(context, saved);
  if (const std::string_view target = kvr_parser_lone_name(context, saved, kTripleLocalRef);
      count == 1 && !target.empty())
    return compile_set_local(context, saved, target);
  ++context.cursor;
  // Where the value's code begins, which lets the global fuse below tell it from the target's code
  // starting at saved.line.length.
  const int32_t value = context.line.length;
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  if (count == 1) kvr_parser_fuse_global_set(context, saved.line.length, value);
  put_op(context, Opcode::op_set);
  rt_op_lenta_put_byte(context.line, static_cast<uint8_t>(count));
  return kvr_parser_consumed(context, saved);
}

// ---- KILL, NEW, MERGE, LOCK ----

// A name list with its op and count, or a variable with its op.
int compile_kill_form(ParserContext& context, Code except, Code one) {
  const ParserMark saved = kvr_parser_mark(context);
  // The list is tried first because "(" cannot start a variable; KILL (A,B) gives two names, the
  // except op and the count 2. A failed list returns 0 with the cursor put back, so the variable
  // form starts from the same place.
  if (const int count = compile_lname_list(context); count > 0) {
    put_code(context, except);
    put_count(context, count);
    return kvr_parser_consumed(context, saved);
  }
  if (kvr_parser_compile_glvn(context, false) <= 0) return fail(context, saved);
  put_code(context, one);
  return kvr_parser_consumed(context, saved);
}

// "$" and a special variable NEW may stack, optionally "=" a value.
struct NewSpecial {
  const char* full;
  const char* abbreviation;
  OpcodeExt plain;
  OpcodeExt with_value;
  // False for ESTACK, whose with_value repeats the plain op to fill the field and is not reached.
  bool value_allowed;
};
constexpr NewSpecial kNewSpecials[] = {
    {"TEST", "T", OpcodeExt::op_new_test, OpcodeExt::op_new_test_value, true},
    {"REFERENCE", "R", OpcodeExt::op_new_reference, OpcodeExt::op_new_reference_value, true},
    {"ESTACK", "ES", OpcodeExt::op_new_estack, OpcodeExt::op_new_estack, false},
    {"ETRAP", "ET", OpcodeExt::op_new_etrap, OpcodeExt::op_new_etrap_value, true},
};

int compile_new_special(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  for (const NewSpecial& special : kNewSpecials) {
    const int matched = kvr_parser_match_keyword(special.full, std::strlen(special.full), special.abbreviation,
                                                 std::strlen(special.abbreviation), context.cursor,
                                                 kvr_parser_remaining(context));
    if (matched < 0) continue;
    context.cursor += matched;
    // For a variable that takes no value, an "=" is left unread and the plain op is emitted.
    if (!special.value_allowed || !at_char(context, '=')) {
      put_ext(context, special.plain);
      return kvr_parser_consumed(context, saved);
    }
    ++context.cursor;
    if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
    put_ext(context, special.with_value);
    return kvr_parser_consumed(context, saved);
  }
  return fail(context, saved);
}

// A local or global reference (no naked reference), or @atom, then op 111.
int compile_lock_ref(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  const int n = at_char(context, '^') ? kvr_parser_compile_gvn(context, false)
                                      : kvr_parser_compile_lvn_or_indirect(context, false);
  if (n <= 0) return fail(context, saved);
  put_op(context, Opcode::op_mark_lock_name);
  return kvr_parser_consumed(context, saved);
}

// One reference or "(" references ")": the count, or 0.
int compile_lock_refs(ParserContext& context) {
  if (!at_char(context, '(')) return compile_lock_ref(context) > 0 ? 1 : 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  int count = 0;
  for (;;) {
    if (compile_lock_ref(context) <= 0) return fail(context, saved);
    // The 257th reference raises an index limit error at once, where the SET target and name lists
    // report no match at their limit.
    if (++count > kMaxLockRefs) rt_raise_kind(ek_syntax_index_limit, kCommandModule, kCommandLine);
    if (at_char(context, ')')) break;
    if (!at_char(context, ',')) return fail(context, saved);
    ++context.cursor;
  }
  ++context.cursor;
  return count;
}

}  // namespace

int compile_lname_list(ParserContext& context) {
  if (!at_char(context, '(') || kvr_parser_remaining(context) < 3) return 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  int count = 0;
  for (;;) {
    // Counting after each compiled name lets 255 through and fails at the 256th; the code emitted
    // so far is undone along with the cursor.
    if (kvr_parser_compile_lname(context) <= 0 || ++count > kMaxNames) return fail(context, saved);
    if (at_char(context, ')')) break;
    if (!at_char(context, ',')) return fail(context, saved);
    ++context.cursor;
  }
  ++context.cursor;
  return count;
}

int kvr_parser_compile_set_arg(ParserContext& context) {
  // The ordinary form goes first, so that SET @X=1, where the indirection is a target, is compiled
  // as an assignment. What is left with a leading "@" must be a whole argument held in a value, as
  // in SET @X.
  if (const int n = compile_set_normal(context); n > 0) return n;
  if (!at_char(context, '@')) return 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  // The ordinary form has already failed, so after "@" a bad atom leaves nothing else to try: it
  // raises an error here instead of returning 0, with the state put back first.
  if (kvr_parser_compile_expratom(context) <= 0) {
    fail(context, saved);
    rt_raise_kind(ek_syntax, kSetModule, kCommandLine);
  }
  if (!at_argument_end(context)) return fail(context, saved);
  put_ext(context, OpcodeExt::op_set_indirect);
  return kvr_parser_consumed(context, saved);
}
int kvr_parser_compile_lname(ParserContext& context) {
  const ParserMark saved = kvr_parser_mark(context);
  if (at_char(context, '@')) {
    ++context.cursor;
    if (kvr_parser_compile_expratom(context) <= 0) return fail(context, saved);
    put_op(context, Opcode::op_local_ref_indirect);
    return kvr_parser_consumed(context, saved);
  }
  // A plain name stops before any subscript: for A(1) the cursor stays on "(", which a name list
  // then refuses because it wants "," or ")".
  const std::size_t n = kvr_parser_name_length(kvr_parser_remaining(context), context.cursor).count;
  if (n == 0) return 0;
  kvr_parser_emit_literal(context.cursor, n, kTripleLocalRef, context);
  context.cursor += n;
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_kill_arg(ParserContext& context) {
  // The indirect form returns 0 when it does not fit, which leaves the list and variable forms to
  // be tried. KVALUE and KSUBSCRIPTS below follow the same order with their own ops.
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_kill_indirect); n > 0) return n;
  return compile_kill_form(context, plain(Opcode::op_kill_except), plain(Opcode::op_kill));
}

int kvr_parser_compile_kvalue_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_kvalue_indirect); n > 0) return n;
  // The extended and plain helpers wrap the two opcode sets in one Code type, so compile_kill_form
  // serves all three commands.
  return compile_kill_form(context, extended(OpcodeExt::op_kvalue_except), extended(OpcodeExt::op_kvalue));
}

int kvr_parser_compile_ksubscripts_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_ksubscripts_indirect); n > 0) return n;
  return compile_kill_form(context, extended(OpcodeExt::op_ksubscripts_except), extended(OpcodeExt::op_ksubscripts));
}

int kvr_parser_compile_new_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_new_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (const int count = compile_lname_list(context); count > 0) {
    put_op(context, Opcode::op_new_except);
    put_count(context, count);
    return kvr_parser_consumed(context, saved);
  }
  if (at_char(context, '$')) return compile_new_special(context);
  if (kvr_parser_compile_lname(context) <= 0) return fail(context, saved);
  // NEW A gives the name and op_new_name; NEW A=5 gives the name, the value 5 and
  // op_new_name_value, in that order.
  if (!at_char(context, '=')) {
    put_op(context, Opcode::op_new_name);
    return kvr_parser_consumed(context, saved);
  }
  ++context.cursor;
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_new_name_value);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_merge_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_merge_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  if (kvr_parser_compile_glvn(context, false) <= 0 || !at_char(context, '=')) return fail(context, saved);
  ++context.cursor;
  // The destination's code precedes the source's, so MERGE A=^B emits A, ^B and then op_merge.
  if (kvr_parser_compile_glvn(context, false) <= 0) return fail(context, saved);
  put_op(context, Opcode::op_merge);
  return kvr_parser_consumed(context, saved);
}

int kvr_parser_compile_lock_arg(ParserContext& context) {
  if (const int n = compile_indirect_arg(context, OpcodeExt::op_lock_indirect); n > 0) return n;
  const ParserMark saved = kvr_parser_mark(context);
  Opcode op = Opcode::op_lock;
  if (at_char(context, '+') || at_char(context, '-')) {
    op = *context.cursor == '+' ? Opcode::op_lock_add : Opcode::op_lock_remove;
    ++context.cursor;
  }
  // Opens the reference list before its names, and no count is emitted after them. LOCK +(^A,^B):5
  // emits this mark, ^A and ^B each followed by op_mark_lock_name, the timeout, and last
  // op_lock_add.
  put_op(context, Opcode::op_mark_lock_list);
  // A failure also takes back the list mark just emitted, since saved was taken before it.
  if (compile_lock_refs(context) <= 0 || !compile_timeout(context)) return fail(context, saved);
  put_op(context, op);
  return kvr_parser_consumed(context, saved);
}

// Finds the SET function whose table row holds an opcode byte, so the byte of op_target_piece3
// gives "SET $PIECE". Slots holding op_nop are skipped, as they name no function; a byte found in
// no row gives an empty text.
std::string kvr_parser_set_target_spelling(int main) {
  for (const SetFunction& function : kSetFunctions)
    for (const Opcode op : function.ops)
      if (op != Opcode::op_nop && kvr_op_byte(op) == main) return "SET $" + std::string(function.name);
  return {};
}

}  // namespace kovra
