#include "engine/compiler/kvr_parser_line.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/kvr_parser_chars.h"
#include "engine/compiler/kvr_parser_commands.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/kvr_opcodes.h"
#include "engine/core/rt_error.h"

namespace kovra {

namespace {

constexpr const char* kUtils = "kvr_parser_utils";
constexpr int kMaxLevel = 255;

bool at_end(const ParserContext& context) { return kvr_parser_remaining(context) == 0; }

bool at_char(const ParserContext& context, char c) { return !at_end(context) && *context.cursor == c; }

bool at_white(const ParserContext& context) {
  return !at_end(context) && kvr_char_is(static_cast<unsigned char>(*context.cursor), cc_white);
}

void put_op(ParserContext& context, Opcode op) { rt_op_lenta_put_byte(context.line, kvr_op_byte(op)); }

int consumed_since(const ParserContext& context, const char* start) {
  return static_cast<int>(context.cursor - start);
}

// The label of a routine line as far as a line form has read it.
struct LineLabel {
  std::size_t length = 0;
  uint16_t formals = kNoFormals;
};

// Each "." (with the white space after it) is one level; deeper than 255 gets no level op.
void compile_dots(ParserContext& context) {
  int level = 0;
  while (at_char(context, '.')) {
    ++context.cursor;
    ++level;
    kvr_parser_skip_spaces(context);
  }
  if (level == 0 || level > kMaxLevel) return;
  put_op(context, Opcode::op_line_level);
  rt_op_lenta_put_byte(context.line, static_cast<uint8_t>(level));
}

void count_element(int& elements) {
  if (++elements > kMaxFormalElements) rt_raise_kind(ek_paramlimit, kUtils, 507);
}

bool at_rest_marker(const ParserContext& context) { return kvr_parser_rest(context).starts_with("...)"); }

// A decimal integer default keeps at most 16 significant digits, as a 32-bit constant.
constexpr std::size_t kMaxDefaultDigits = 16;

// A default value: a string, a decimal integer or a "#" hexadecimal literal; false when
// none is there.
bool compile_default(ParserContext& context) {
  if (at_char(context, '"')) return kvr_parser_compile_string(context, false) > 0;
  if (at_char(context, '#')) return kvr_parser_compile_hex_literal(context) > 0;
  int64_t value = 0;
  const std::size_t digits = kvr_parser_scan_integer(context.cursor, kvr_parser_remaining(context), &value);
  std::size_t zeros = 0;
  while (zeros < digits && context.cursor[zeros] == '0') ++zeros;
  if (digits == 0 || digits - zeros > kMaxDefaultDigits || value > INT32_MAX) return false;
  const StringStackMark mark;
  kvr_parser_emit_constant(context, rt_var_push_int(static_cast<int32_t>(value)));
  context.cursor += digits;
  return true;
}

// Whether a name or default stands between the last "," (or the opening "(") and the
// cursor.
bool after_item(const ParserContext& context, const char* first) {
  return context.cursor != first && context.cursor[-1] != ',';
}

// The formal list at "(": its count, or -1 when the list does not fit.
int compile_formals(ParserContext& context) {
  const char* first = ++context.cursor;
  put_op(context, Opcode::op_formals_begin);
  int count = 0;
  int elements = 0;
  bool after_name = false;
  while (!at_char(context, ')')) {
    if (at_char(context, ',')) {
      // Every empty place gets its marker, not only the first, so that each formal
      // keeps its position when the actuals are bound.
      if (!after_item(context, first)) put_op(context, Opcode::op_formal_empty);
      count_element(elements);
      ++count;
      ++context.cursor;
      after_name = false;
    } else if (after_name && at_char(context, '=')) {
      ++context.cursor;
      if (!compile_default(context)) return -1;
      put_op(context, Opcode::op_formal_default);
      count_element(elements);
      after_name = false;
    } else if (after_name && at_rest_marker(context)) {
      --context.line.length;  // the op_formal of the name just compiled
      put_op(context, Opcode::op_formal_rest);
      context.cursor += 3;
      after_name = false;
    } else {
      const std::size_t n = after_name ? 0 : kvr_parser_name_length(kvr_parser_remaining(context), context.cursor).count;
      if (n == 0) return -1;
      kvr_parser_emit_literal(context.cursor, n, kTripleLiteral, context);
      put_op(context, Opcode::op_formal);
      count_element(elements);
      context.cursor += n;
      after_name = true;
    }
  }
  if (context.cursor > first && !after_item(context, first)) put_op(context, Opcode::op_formal_empty);
  ++context.cursor;
  if (context.cursor - first > 1) ++count;
  put_op(context, Opcode::op_formals_end);
  rt_op_lenta_put_byte(context.line, static_cast<uint8_t>(count));
  return count;
}

// Label, white space, level dots, commands; -1 when the line does not start so.
int compile_label_line(ParserContext& context, LineLabel& label) {
  const char* start = context.cursor;
  label = {kvr_parser_label_length(start, kvr_parser_remaining(context)), kNoFormals};
  context.cursor += label.length;
  if (kvr_parser_end_of_line(context) > 0) return consumed_since(context, start);
  if (!at_white(context)) {
    context.cursor = start;
    return -1;
  }
  kvr_parser_skip_spaces(context);
  compile_dots(context);
  kvr_parser_compile_commands(context);
  return consumed_since(context, start);
}

// Label, formal list, white space, commands; -1 when the line does not start so.
int compile_label_formals_line(ParserContext& context, LineLabel& label) {
  const ParserMark saved = kvr_parser_mark(context);
  label = {kvr_parser_label_length(context.cursor, kvr_parser_remaining(context)), kNoFormals};
  context.cursor += label.length;
  const int formals = label.length != 0 && at_char(context, '(') ? compile_formals(context) : -1;
  if (formals < 0 || !(at_end(context) || at_white(context))) {
    kvr_parser_restore(context, saved);
    return -1;
  }
  label.formals = static_cast<uint16_t>(formals);
  kvr_parser_skip_spaces(context);
  kvr_parser_compile_commands(context);
  return consumed_since(context, saved.cursor);
}

bool is_syntax(const mexception& e) { return e.kind == ek_syntax || e.kind == ek_syntax_index_limit; }

// The rest of a line in error raises SYNTAX with that text when it is reached.
void compile_error_tail(ParserContext& context) {
  const std::string_view rest = kvr_parser_rest(context);
  kvr_parser_emit_literal(rest.data(), rest.size(), kTripleLiteral, context);
  put_op(context, Opcode::op_prefix);
  rt_op_lenta_put_byte(context.line, static_cast<uint8_t>(OpcodeExt::op_syntax_error));
}

// Appends the line record: length, code, and the text reference when the line has ";;".
void store_line_record(ParserContext& context, const LineLabel& label) {
  OpLenta& routine = context.routine;
  const int32_t at = routine.length;
  rt_op_lenta_put_word(routine, 0);
  if (label.length != 0)
    rt_sym_tab_add_label(label.length, static_cast<uint16_t>(at), label.formals,
                         rt_var_string_bytes(context.source), context);
  rt_op_lenta_append(routine, context.line);
  int32_t size = context.line.length + 2;
  if (context.mode == pm_routine && context.line_text != 0) {
    const std::string_view text = kvr_parser_whole_line(context);
    rt_op_lenta_put_word(routine, rt_sym_tab_intern(context.pool, text.data(), text.size()));
    rt_op_lenta_put_byte(routine, kvr_op_byte(Opcode::op_line_text));
    size += 3;
  }
  const int32_t end = routine.length;
  routine.length = at;
  rt_op_lenta_put_word(routine, static_cast<uint16_t>(size));
  routine.length = end;
}

}  // namespace

int kvr_parser_compile_command(ParserContext& context) {
  const char* start = context.cursor;
  while (!at_end(context)) {
    if (at_char(context, ';')) {
      kvr_parser_skip_comment(context);
      continue;
    }
    const CommandCompiler compile = kvr_parser_find_command(context);
    if (compile == nullptr) kvr_parser_raise_syntax(sw_command, kUtils, 225, kvr_parser_rest(context));
    if (compile(context) <= 0) kvr_parser_raise_syntax(sw_command, kUtils, 232, kvr_parser_rest(context));
    if (kvr_parser_skip_spaces(context) == 0 && !at_end(context))
      kvr_parser_raise_syntax(sw_not_space, kUtils, 243, kvr_parser_rest(context));
  }
  return consumed_since(context, start);
}

int kvr_parser_compile_commands(ParserContext& context) {
  const char* start = context.cursor;
  kvr_parser_compile_command(context);
  if (kvr_parser_end_of_line(context) < 0)
    kvr_parser_raise_syntax(sw_end_of_line, kUtils, 307, kvr_parser_rest(context));
  return consumed_since(context, start);
}

namespace {

// What every run-time compile starts with: an empty pool and tape, the new source.
void start_runtime_text(const Value* text, ParserContext& context) {
  context.pool.size = 0;
  rt_op_lenta_reset(context.line);
  kvr_parser_set_source(context, text);
}

}  // namespace

int kvr_parser_compile_line_text(const Value* line, ParserContext& context) {
  start_runtime_text(line, context);
  kvr_parser_skip_spaces(context);
  kvr_parser_compile_commands(context);
  return std::max(1, consumed_since(context, rt_var_string_bytes(line)));
}

int kvr_parser_compile_expr_text(const Value* text, ParserContext& context) {
  start_runtime_text(text, context);
  return kvr_parser_compile_expr(context);
}

int kvr_parser_compile_routine_line(ParserContext& context, const Value* line) {
  kvr_parser_set_source(context, line);
  const ParserMark saved = kvr_parser_mark(context);
  context.line_text = 0;
  ++rt_error_state().count;
  LineLabel label;
  int consumed = -1;
  std::optional<mexception> syntax;
  try {
    consumed = compile_label_line(context, label);
    if (consumed < 0) consumed = compile_label_formals_line(context, label);
  } catch (const mexception& e) {
    if (!is_syntax(e)) throw;
    syntax = e;
  }
  if (!syntax && consumed < 0) {
    kvr_parser_restore(context, saved);
    return 0;
  }
  if (syntax) compile_error_tail(context);
  store_line_record(context, label);
  rt_op_lenta_reset(context.line);
  if (syntax) throw *syntax;
  return std::max(1, consumed);
}

}  // namespace kovra
