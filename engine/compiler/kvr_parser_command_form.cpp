/*
 * Compiles a command from the CommandForm that describes it: compile_form matches the keyword,
 * compiles a postconditional, checks for arguments, emits code into the line tape and patches the
 * postconditional's jump. Cursor and tape belong together, so a form that does not fit puts both
 * back through a mark. Once compile_form has matched the keyword, a misfit raises SYNTAX instead
 * of returning 0.
 */
#include "engine/compiler/kvr_parser_command_form.h"

#include <cstring>

#include "engine/compiler/kvr_parser_commands.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/core/rt_error.h"

namespace kovra {

namespace {

std::size_t text_length(const char* s) { return s == nullptr ? 0 : std::strlen(s); }

void emit_argumentless(ParserContext& context, const CommandForm& form) {
  switch (form.no_arguments) {
    case al_code: break;
    case al_required: raise_form(context, form);
    case al_routine_only:
      if (context.mode != pm_routine) raise_command(context, sw_do_argumentless);
      break;
  }
  put_code(context, form.argumentless);
}

void compile_arguments(ParserContext& context, const CommandForm& form) {
  for (;;) {
    // A comma commits to another argument, so a result of 0 or less is an error here and not the
    // end of the list.
    if (form.argument(context) <= 0) raise_form(context, form);
    if (at_char(context, ',')) {
      if (form.list == lr_single) raise_form(context, form);
      ++context.cursor;
      continue;
    }
    if (form.list != lr_lenient && !at_end(context) && !at_white(context)) raise_form(context, form);
    return;
  }
}

}  // namespace

int fail(ParserContext& context, const ParserMark& saved) {
  kvr_parser_restore(context, saved);
  return 0;
}

void raise_command(const ParserContext& context, SyntaxWord word) {
  kvr_parser_raise_syntax(word, kCommandModule, kCommandLine, kvr_parser_whole_line(context));
}

void raise_form(const ParserContext& context, const CommandForm& form) {
  if (form.unworded_module == nullptr) raise_command(context, form.word);
  rt_raise_kind_text(ek_syntax, kCommandLine, form.unworded_module, "", kvr_parser_whole_line(context));
}

void raise_argument(ParserContext& context, const ParserMark& saved, SyntaxWord word) {
  fail(context, saved);
  raise_command(context, word);
}

bool compile_timeout(ParserContext& context) {
  if (!at_char(context, ':')) {
    put_op(context, Opcode::op_push_null);
    return true;
  }
  ++context.cursor;
  // On false the cursor stays past the ":", so the caller has to restore its own mark.
  return kvr_parser_compile_expr(context) > 0;
}

int compile_indirect_arg(ParserContext& context, OpcodeExt indirection) {
  if (!at_char(context, '@')) return 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  // The atom must be the whole argument: in "@x+1" the "+" makes this form fail, with the context
  // put back for another try.
  if (kvr_parser_compile_expratom(context) <= 0 || !at_argument_end(context)) return fail(context, saved);
  put_ext(context, indirection);
  return kvr_parser_consumed(context, saved);
}

int match_form(const ParserContext& context, const CommandForm& form) {
  return kvr_parser_match_keyword(form.full, text_length(form.full), form.abbreviation, text_length(form.abbreviation),
                                  context.cursor, kvr_parser_remaining(context));
}

int compile_postcond_of(ParserContext& context, const CommandForm& form) {
  // The code ends in its uint16 operand, so at tape length 12 the placeholder is 10. A ":" whose
  // expression fails stays at the cursor, where arguments_follow raises SYNTAX.
  if (form.postcond && kvr_parser_compile_postcond(context) > 0) return context.line.length - 2;
  return -1;
}

void patch_postcond(ParserContext& context, int32_t placeholder) {
  if (placeholder < 0) return;
  // Counted from the operand itself, low byte first: placeholder 10 and tape length 310 give 300,
  // stored as 44 and 1.
  const auto distance = static_cast<uint16_t>(context.line.length - placeholder);
  context.line.data[placeholder] = static_cast<uint8_t>(distance);
  context.line.data[placeholder + 1] = static_cast<uint8_t>(distance >> 8);
}

bool arguments_follow(ParserContext& context, const CommandForm& form) {
  if (at_end(context)) return false;
  if (!at_white(context)) raise_form(context, form);
  const char* space = context.cursor++;
  if (form.arguments != ar_none && !at_end(context) && !at_char(context, ';') && !at_white(context)) return true;
  // In "K  W 1" the second space means no arguments, and the cursor returns to the first.
  if (form.arguments != ar_none || at_char(context, ';')) context.cursor = space;  // the line rules skip the rest
  return false;
}

int compile_form(ParserContext& context, const CommandForm& form) {
  const ParserMark start = kvr_parser_mark(context);
  const int matched = match_form(context, form);
  if (matched < 0) return 0;
  context.cursor += matched;
  const int32_t placeholder = compile_postcond_of(context, form);
  if (!arguments_follow(context, form)) {
    emit_argumentless(context, form);
  } else {
    switch (form.arguments) {
      case ar_none:
      case ar_syntax: raise_form(context, form);
      case ar_tx_unimpl:
        // Restoring also drops the postconditional's code and placeholder, so this path must
        // return before patch_postcond.
        kvr_parser_restore(context, start);
        put_op(context, Opcode::op_tx_args);
        context.cursor += kvr_parser_remaining(context);
        return kvr_parser_consumed(context, start);
      case ar_list: compile_arguments(context, form); break;
    }
  }
  // Patched last, so that the distance spans the code of the arguments.
  patch_postcond(context, placeholder);
  return kvr_parser_consumed(context, start);
}

}  // namespace kovra
