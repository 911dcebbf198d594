#include "engine/compiler/kvr_parser_lex.h"

#include <algorithm>
#include <array>

#include "engine/core/kvr_parser_chars.h"
#include "engine/core/kvr_opcodes.h"
#include "engine/core/rt_error.h"

namespace kovra {

namespace {

constexpr std::array<const char*, kSyntaxWordCount> kSyntaxWords = {
    "NOT SPACE", "ZZDUMP", "ZTRAP", "COMMAND", "ZCOMMAND", "XECUTE ARGUMENT", "IF ARGUMENT", "WRITE ARGUMENT",
    "READ ARGUMENT", "QUIT ARGUMENT", "SET ARGUMENT", "GOTO ARGUMENT", "DO ARGUMENT", "MERGE ARGUMENT",
    "LOCK ARGUMENT", "CLOSE ARGUMENT", "USE ARGUMENT", "OPEN ARGUMENT", "JOB ARGUMENT", "HANG ARGUMENT",
    "KSUBSCRIPTS ARGUMENT", "KVALUE ARGUMENT", "KILL ARGUMENT", "NEW ARGUMENT", "VIEW ARGUMENT",
    "BREAK ARGUMENT", "ROUTINE REFERENCE EXPECTED", "LABEL REFERENCE EXPECTED", "$TEXT ARGUMENT EXPECTED",
    "NAME REQUIRED", "NAME INDIRECTION REQUIRED", "FOR REQUIRES LOCAL NAME ONLY", "LABEL REQUIRES PARAMETER",
    "LABEL HAS NOT PARAMETERS", "DATABASE NAME", "NAME", ") EXPECTED", "MAX INDEX", "END OF LINE", "ZWRITE",
    "ZNEW", "ZPRINT", "ZSYNC", "ZZDUMP", "ZNSPACE", "XECUTE", "DO", "DO ARGUMENTLESS", "GOTO", "WRITE",
    "WRITE MNEMONIC", "WRITE CHAR", "WRITE TAB", "VIEW", "USE", "TSTART", "TRESTART", "TROLLBACK", "TCOMMIT",
    "QUIT", "SET", "READ MNEMONIC", "READ TAB", "READ CHAR", "READ", "OPEN", "NEW", "MERGE", "LOCK", "KILL",
    "FOR ARGUMENT LIMIT", "FOR", "IF", "ELSE", "JOB", "HANG", "H", "CLOSE", "BREAK",
};
static_assert(sw_break + 1 == kSyntaxWordCount);

bool same_ignoring_case(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y && !(kvr_char_is(x, cc_letter) && (x ^ 0x20) == y)) return false;
  }
  return true;
}

// Whether `n` characters match and the keyword ends there.
bool keyword_fits(const char* word, std::size_t n, const char* cursor, std::size_t remaining) {
  if (word == nullptr || n == 0 || remaining < n || !same_ignoring_case(cursor, word, n)) return false;
  return remaining == n || kvr_char_is(static_cast<unsigned char>(cursor[n]), cc_punctuation | cc_white);
}

const char* line_end(const ParserContext& context) {
  return rt_var_string_bytes(context.source) + rt_var_string_length(context.source);
}

}  // namespace

int kvr_parser_match_keyword(const char* full, std::size_t full_length, const char* abbreviation,
                             std::size_t abbreviation_length, const char* cursor, std::size_t remaining) {
  if (keyword_fits(full, full_length, cursor, remaining)) return static_cast<int>(full_length);
  if (keyword_fits(abbreviation, abbreviation_length, cursor, remaining)) return static_cast<int>(abbreviation_length);
  return -1;
}

std::size_t kvr_parser_remaining(const ParserContext& context) {
  return static_cast<std::size_t>(line_end(context) - context.cursor);
}

std::string_view kvr_parser_rest(const ParserContext& context) {
  return {context.cursor, kvr_parser_remaining(context)};
}

std::string_view kvr_parser_whole_line(const ParserContext& context) { return rt_var_string_view(context.source); }

void kvr_parser_set_source(ParserContext& context, const Value* line) {
  context.source = line;
  context.cursor = rt_var_string_bytes(line);
}

int kvr_parser_skip_spaces(ParserContext& context) {
  const char* start = context.cursor;
  const char* end = line_end(context);
  while (context.cursor != end && kvr_char_is(static_cast<unsigned char>(*context.cursor), cc_white))
    ++context.cursor;
  return static_cast<int>(context.cursor - start);
}

int kvr_parser_skip_comment(ParserContext& context) {
  const char* start = context.cursor;
  kvr_parser_skip_spaces(context);
  if (!kvr_parser_at_comment(context)) {
    context.cursor = start;
    return 0;
  }
  if (kvr_parser_remaining(context) > 1 && context.cursor[1] == ';') context.line_text = 1;
  context.cursor = line_end(context);
  return static_cast<int>(context.cursor - start);
}

bool kvr_parser_at_comment(const ParserContext& context) {
  return kvr_parser_remaining(context) != 0 && *context.cursor == ';';
}

int kvr_parser_end_of_line(ParserContext& context) {
  if (kvr_parser_remaining(context) != 0) return -1;
  rt_op_lenta_put_byte(context.line, kvr_op_byte(Opcode::op_end_of_line));
  return 1;
}

const char* kvr_parser_syntax_word(SyntaxWord word) { return kSyntaxWords[static_cast<std::size_t>(word)]; }

void kvr_parser_raise_syntax(SyntaxWord word, const char* module, int line, std::string_view shown) {
  rt_raise_kind_text(ek_syntax, line, module, kvr_parser_syntax_word(word), shown);
}

}  // namespace kovra
