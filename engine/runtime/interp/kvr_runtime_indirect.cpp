// Indirection compiled when it is reached: the "@" argument of a command and the "@"
// texts of a local name list (op 145) and of a by-reference actual (op 201). The text is
// compiled into the run-time parser and appended to the running tape behind a return
// frame, so the new code runs next and op 109 then puts the tape back as it was.
#include "engine/runtime/interp/kvr_runtime_indirect.h"

#include <string_view>

#include "engine/runtime/interp/kvr_runtime_util.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_runtime_util";
constexpr int kLineLname = 1761;
constexpr int kLineNameLeftOver = 2986;
constexpr int kLineNameFailed = 2993;
// The plain names that ops 145 and 201 judge themselves.
constexpr int kLineLocalName = 5145;
constexpr int kLineCheckName = 5201;

std::size_t remaining(const ParserContext& parser) { return kvr_parser_remaining(parser); }

// The run-time parser pointed at the text, its line tape empty.
ParserContext& compile_context(ExecContext& context, const Value* text) {
  ParserContext& parser = *context.runtime_parser;
  kvr_parser_set_source(parser, text);
  rt_op_lenta_reset(parser.line);
  parser.mode = pm_runtime;
  return parser;
}

[[noreturn]] void raise_syntax(SyntaxWord word, int line, const Value* text) {
  kvr_parser_raise_syntax(word, kModule, line, rt_var_string_view(text));
}

// Ops 145 and 201 raise in the interpreter's own name.
[[noreturn]] void raise_name_required(int line, const Value* text) {
  kvr_parser_raise_syntax(sw_name_required, "kvr_runtime", line, rt_var_string_view(text));
}

// The arguments of a command, up to the end of the text.
void compile_list(ParserContext& parser, const IndirectRow& row, const Value* text) {
  for (;;) {
    if (row.compile(parser) <= 0) raise_syntax(row.word, row.failed_line, text);
    if (remaining(parser) == 0) return;
    if (*parser.cursor != ',') {
      // DO and GOTO leave whatever follows their last argument unread.
      if (row.list == il_call) return;
      raise_syntax(row.word, row.left_over_line, text);
    }
    ++parser.cursor;
  }
}

void compile_quit(ParserContext& parser, const IndirectRow& row, const Value* text) {
  if (row.compile(parser) <= 0) raise_syntax(row.word, row.failed_line, text);
  if (remaining(parser) != 0) raise_syntax(row.word, row.left_over_line, text);
  rt_op_lenta_put_byte(parser.line, kvr_op_byte(Opcode::op_quit_value));
}

// White space may stand around each argument; a text of white space alone runs nothing.
void compile_xecute(ParserContext& parser, const IndirectRow& row, const Value* text) {
  kvr_parser_skip_spaces(parser);
  if (remaining(parser) == 0) return;
  for (;;) {
    kvr_parser_skip_spaces(parser);
    if (row.compile(parser) <= 0) raise_syntax(row.word, row.failed_line, text);
    kvr_parser_skip_spaces(parser);
    if (remaining(parser) == 0) return;
    if (*parser.cursor != ',') raise_syntax(row.word, row.left_over_line, text);
    ++parser.cursor;
  }
}

// The popped operand's string form.
const Value* pop_text() { return rt_var_string_of(pop_value()); }

// A name that stands in the text itself, copied: the text may be a variable's value.
const Value* copy_name(const Value* text) {
  return rt_var_push_bytes(rt_var_string_length(text), rt_var_string_bytes(text));
}

bool starts_indirect(const Value* text) {
  return rt_var_string_length(text) != 0 && *rt_var_string_bytes(text) == '@';
}

}  // namespace

void kvr_runtime_util_append_code(ExecContext& context) {
  OpLenta& code = context.runtime_parser->line;
  OpLenta& tape = context.tape;
  rt_op_lenta_put_byte(code, kvr_op_byte(Opcode::op_return_code));
  rt_op_lenta_put_dword(code, uint32_t(tape.read_pos));
  rt_op_lenta_put_dword(code, uint32_t(tape.length));
  const int32_t start = tape.length;
  rt_op_lenta_append(tape, code);
  tape.read_pos = start;
}

void kvr_runtime_util_indirect_lname(ExecContext& context, const Value* text) {
  const StringStackMark mark;
  ParserContext& parser = compile_context(context, text);
  if (kvr_parser_compile_lname(parser) <= 0 || remaining(parser) != 0) {
    const std::string_view shown = rt_var_string_view(text);
    kvr_parser_raise_syntax(sw_name_required, kModule, kLineLname, shown.substr(shown.empty() ? 0 : 1));
  }
  kvr_runtime_util_append_code(context);
}

void kvr_runtime_util_indirect_name(ExecContext& context, const Value* text) {
  const StringStackMark mark;
  ParserContext& parser = compile_context(context, text);
  // The atom after "@" yields the name; compiled with its "@" it would be read as name
  // indirection and yield that variable's value, one level too deep.
  if (starts_indirect(text)) ++parser.cursor;
  if (kvr_parser_compile_expratom(parser) <= 0) raise_syntax(sw_name_indirection_required, kLineNameFailed, text);
  if (remaining(parser) != 0) raise_syntax(sw_name_indirection_required, kLineNameLeftOver, text);
  rt_op_lenta_put_byte(parser.line, kvr_op_byte(Opcode::op_check_name_or_indirect));
  kvr_runtime_util_append_code(context);
}

bool kvr_runtime_indirect_argument(RunState& r, const IndirectRow& row) {
  const StringStackMark mark;
  const Value* text = pop_text();
  ParserContext& parser = compile_context(*r.context, text);
  switch (row.list) {
    case il_strict:
    case il_call: compile_list(parser, row, text); break;
    case il_quit: compile_quit(parser, row, text); break;
    case il_xecute: compile_xecute(parser, row, text); break;
  }
  kvr_runtime_util_append_code(*r.context);
  return true;
}

bool kvr_op_local_ref_indirect(RunState& r) {
  const Value* text = pop_text();
  if (starts_indirect(text)) {
    kvr_runtime_util_indirect_lname(*r.context, text);
    return true;
  }
  if (!kvr_parser_is_name(text)) raise_name_required(kLineLocalName, text);
  Value* v = rt_var_push_ref();
  RefRecord* ref = rt_var_ref(v);
  ref->ref_kind = rk_local;
  ref->name = copy_name(text);
  rt_stack_push(v);
  return true;
}

bool kvr_op_check_name_or_indirect(RunState& r) {
  const Value* text = pop_text();
  if (starts_indirect(text)) {
    kvr_runtime_util_indirect_name(*r.context, text);
    return true;
  }
  if (!kvr_parser_is_name(text)) raise_name_required(kLineCheckName, text);
  rt_stack_push(copy_name(text));
  return true;
}

}  // namespace kovra
