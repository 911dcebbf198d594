/*
 * Compiles entry references, routine references and actual parameter lists by recursive descent,
 * pushing operands onto the line tape and closing them with a call record opcode. Operands have a
 * fixed order, so a part left out still gets a null push in its place. The exported routines
 * either consume text and return its length, or restore their mark (or touch nothing) and return
 * -1, which lets a caller try another form at the same cursor. The bool helpers do not clean up
 * after themselves, so whoever calls them must hold a mark.
 */
#include "engine/compiler/kvr_parser_entryref.h"

#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/kvr_opcodes.h"
#include "engine/core/rt_error.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_parser";
constexpr int kLineActualLimit = 3140;

// Drops the code emitted since the mark along with the cursor movement, so half an operand list
// never stays on the tape. The mark covers only the cursor and the line tape, not the pool.
int fail(ParserContext& c, const ParserMark& m) {
  kvr_parser_restore(c, m);
  return -1;
}

std::size_t left(const ParserContext& c) { return kvr_parser_remaining(c); }

// False past the end of the line, so a true result also means that the character at the offset may
// be read.
bool at(const ParserContext& c, char ch, std::size_t offset = 0) {
  return left(c) > offset && c.cursor[offset] == ch;
}

void emit(ParserContext& c, Opcode op) { rt_op_lenta_put_byte(c.line, kvr_op_byte(op)); }

void emit_absent(ParserContext& c, int count) {
  for (int i = 0; i < count; ++i) emit(c, Opcode::op_push_null);
}

void emit_string(ParserContext& c, std::size_t n) {
  // The literal is read from the cursor, so it has to be emitted before the cursor moves over it.
  kvr_parser_emit_literal(c.cursor, n, kTripleLiteral, c);
  c.cursor += n;
}

// "@" and an atom; on false the caller puts the context back.
bool compile_at_atom(ParserContext& c) {
  if (!at(c, '@')) return false;
  ++c.cursor;
  return kvr_parser_compile_expratom(c) > 0;
}

// "^" and the routine part, else environment and routine absent.
bool compile_optional_routine(ParserContext& c) {
  if (!at(c, '^')) {
    // Two nulls, because a routine part pushes two operands, the environment and the routine.
    emit_absent(c, 2);
    return true;
  }
  ++c.cursor;
  return kvr_parser_compile_routine_part(c) > 0;
}

// "+" and the offset expression, else the offset absent.
bool compile_optional_offset(ParserContext& c) {
  if (!at(c, '+')) {
    emit_absent(c, 1);
    return true;
  }
  ++c.cursor;
  return kvr_parser_compile_expr(c) > 0;
}

// One actual parameter that is not left out.
bool compile_actual(ParserContext& c) {
  if (!at(c, '.')) {
    if (kvr_parser_compile_expr(c) <= 0) return false;
    emit(c, Opcode::op_arg_value);
    return true;
  }
  // A point before a digit begins a number, not a reference: .5 is passed by value, while .x
  // passes the name x.
  if (left(c) >= 2 && c.cursor[1] >= '0' && c.cursor[1] <= '9') {
    if (kvr_parser_compile_number(c) <= 0) return false;
    emit(c, Opcode::op_arg_value);
    return true;
  }
  ++c.cursor;
  if (at(c, '@')) {
    if (!compile_at_atom(c)) return false;
    // The operand comes from a run-time value here, so it gets a check that a name spelled in the
    // source does not need.
    emit(c, Opcode::op_check_name_or_indirect);
  } else {
    const std::size_t n = kvr_parser_name_length(left(c), c.cursor).count;
    if (n == 0) return false;
    emit_string(c, n);
  }
  emit(c, Opcode::op_arg_reference);
  return true;
}

// "$$" and the call's entry reference.
bool compile_extrinsic_head(ParserContext& c) {
  if (!at(c, '$') || !at(c, '$', 1)) return false;
  c.cursor += 2;
  return kvr_parser_compile_entryref_args(c) > 0;
}

// After the label part of an entry reference that began at m: the offset and routine,
// then the call record.
int compile_after_label_part(ParserContext& c, const ParserMark& m) {
  if (!compile_optional_offset(c) || !compile_optional_routine(c)) return fail(c, m);
  emit(c, Opcode::op_call_record_offset);
  return kvr_parser_consumed(c, m);
}

}  // namespace

int kvr_parser_compile_entryref(ParserContext& context) {
  const ParserMark m = kvr_parser_mark(context);
  // A failed label part leaves the cursor where it was, so the test for "^" below still sees the
  // first character.
  if (kvr_parser_compile_label_part(context) > 0) return compile_after_label_part(context, m);
  if (!at(context, '^')) return fail(context, m);
  ++context.cursor;
  // Stands for label and offset. For ^prog the tape gets null, null, then null and "prog" from the
  // routine part, then the call record opcode.
  emit_absent(context, 2);
  if (kvr_parser_compile_routine_part(context) <= 0) return fail(context, m);
  emit(context, Opcode::op_call_record_offset);
  return kvr_parser_consumed(context, m);
}

int kvr_parser_compile_entryref_args(ParserContext& context) {
  const ParserMark m = kvr_parser_mark(context);
  if (at(context, '@')) {
    if (!compile_at_atom(context)) return fail(context, m);
    // A "^" after the atom means that the atom gave only the label; without it the atom's text has
    // to supply the routine as well.
    if (at(context, '^')) {
      emit(context, Opcode::op_check_label);
      ++context.cursor;
      if (kvr_parser_compile_routine_part(context) <= 0) return fail(context, m);
    } else {
      // The text label^routine is split at run time.
      emit(context, Opcode::op_split_label_routine);
    }
  } else if (kvr_parser_compile_label_name(context) > 0) {
    if (!compile_optional_routine(context)) return fail(context, m);
  } else {
    if (!at(context, '^')) return fail(context, m);
    ++context.cursor;
    // One null, for the label alone: this record has no offset operand.
    emit_absent(context, 1);
    if (kvr_parser_compile_routine_part(context) <= 0) return fail(context, m);
  }
  emit(context, Opcode::op_call_record);
  return kvr_parser_consumed(context, m);
}

int kvr_parser_compile_label_part(ParserContext& context) {
  if (!at(context, '@')) return kvr_parser_compile_label_name(context);
  const ParserMark m = kvr_parser_mark(context);
  if (!compile_at_atom(context)) return fail(context, m);
  emit(context, Opcode::op_check_label);
  return kvr_parser_consumed(context, m);
}

int kvr_parser_compile_label_name(ParserContext& context) {
  // Nothing has been emitted or consumed when the length is 0, so no mark is needed.
  const std::size_t n = kvr_parser_label_length(context.cursor, left(context));
  if (n == 0) return -1;
  emit_string(context, n);
  return static_cast<int>(n);
}

int kvr_parser_compile_routine_part(ParserContext& context) {
  const ParserMark m = kvr_parser_mark(context);
  if (at(context, '|') || at(context, '[')) {
    // "]" is an operator, so the bracketed environment is one atom.
    const char close = *context.cursor == '|' ? '|' : ']';
    ++context.cursor;
    // Between bars a full expression can stand, since the operator loop stops at a "|" that is
    // followed by a character other than "|".
    const int n = close == '|' ? kvr_parser_compile_expr(context) : kvr_parser_compile_expratom(context);
    if (n <= 0 || !at(context, close)) return fail(context, m);
    ++context.cursor;
    // The environment is already pushed, so the atom may supply only the routine name and is
    // checked, not split as in the branch without an environment.
    if (at(context, '@')) {
      if (!compile_at_atom(context)) return fail(context, m);
      emit(context, Opcode::op_check_name);
    } else if (kvr_parser_compile_routine_name(context) <= 0) {
      return fail(context, m);
    }
  } else if (at(context, '@')) {
    if (!compile_at_atom(context)) return fail(context, m);
    emit(context, Opcode::op_split_routine_ref);
  } else {
    // The null environment goes first to keep the operand order; if no name follows, the restore
    // removes it again.
    emit_absent(context, 1);
    if (kvr_parser_compile_routine_name(context) <= 0) return fail(context, m);
  }
  return kvr_parser_consumed(context, m);
}

int kvr_parser_compile_routine_name(ParserContext& context) {
  const std::size_t n = kvr_parser_name_length(left(context), context.cursor).count;
  if (n == 0) return -1;
  emit_string(context, n);
  return static_cast<int>(n);
}

void kvr_parser_raise_paramlimit() { rt_raise_kind(ek_paramlimit, kModule, kLineActualLimit); }

// Each position emits its own code, and the count follows at the end. For (.5,.x,) that is a
// value, a reference and an absent argument, then op_skip8 and 3; "()" gives a count of 0.
int kvr_parser_compile_actuals(ParserContext& context) {
  if (!at(context, '(')) return -1;
  const ParserMark m = kvr_parser_mark(context);
  ++context.cursor;
  int count = 0;
  if (!at(context, ')')) {
    for (;;) {
      // Tested before counting, so a list of exactly kMaxActuals passes and the next position
      // raises. The raise does not return, and the mark is not restored.
      if (count == kMaxActuals) kvr_parser_raise_paramlimit();
      ++count;
      // Nothing between separators still takes a position, so "(,)" counts two absent arguments.
      if (at(context, ',') || at(context, ')')) {
        emit(context, Opcode::op_arg_absent);
      } else if (!compile_actual(context)) {
        return fail(context, m);
      }
      if (at(context, ')')) break;
      // Also ends the loop when the line runs out before ")".
      if (!at(context, ',')) return fail(context, m);
      ++context.cursor;
    }
  }
  ++context.cursor;
  emit(context, Opcode::op_skip8);
  rt_op_lenta_put_byte(context.line, static_cast<uint8_t>(count));
  return kvr_parser_consumed(context, m);
}

int kvr_parser_compile_place(ParserContext& context) {
  const ParserMark m = kvr_parser_mark(context);
  if (at(context, '+')) {
    // The absent label. The cursor stays on "+", which compile_optional_offset looks for itself.
    emit_absent(context, 1);
    if (!compile_optional_offset(context) || !compile_optional_routine(context)) return fail(context, m);
    emit(context, Opcode::op_call_record_offset);
    return kvr_parser_consumed(context, m);
  }
  if (!at(context, '@')) return kvr_parser_compile_entryref(context);
  if (!compile_at_atom(context)) return fail(context, m);
  // With nothing after the atom, or only the ")" of an enclosing call, the atom stands for the
  // whole reference; in @x^prog it is just the label.
  if (left(context) == 0 || at(context, ')')) {
    // The whole text is split at run time.
    emit(context, Opcode::op_split_entry_ref);
    emit(context, Opcode::op_call_record_offset);
    return kvr_parser_consumed(context, m);
  }
  // The atom was the label part.
  emit(context, Opcode::op_check_label);
  // The mark was taken before the "@", so a failure gives back the atom too and the returned
  // length includes it.
  return compile_after_label_part(context, m);
}

int kvr_parser_compile_extrinsic(ParserContext& context) {
  const ParserMark m = kvr_parser_mark(context);
  if (!compile_extrinsic_head(context)) return fail(context, m);
  if (!at(context, '(')) {
    emit(context, Opcode::op_extrinsic);
    return kvr_parser_consumed(context, m);
  }
  // Once "(" is seen the list must compile: a bad one fails the whole call and does not fall back
  // to the form without arguments.
  if (kvr_parser_compile_actuals(context) <= 0) return fail(context, m);
  emit(context, Opcode::op_extrinsic_args);
  return kvr_parser_consumed(context, m);
}

}  // namespace kovra
