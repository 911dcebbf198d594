// Character-level rules of the compiler: keywords, spaces and comments, the end of a
// line, and the context words that SYNTAX errors carry (names and labels: kvr_parser_chars).
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/core/kvr_parser_chars.h"
#include "engine/core/rt_var.h"

namespace kovra {

// The length matched by the full name or the abbreviation (either case, followed by
// punctuation, white space or the end), or -1.
int kvr_parser_match_keyword(const char* full, std::size_t full_length, const char* abbreviation,
                             std::size_t abbreviation_length, const char* cursor, std::size_t remaining);

// The line's characters from the cursor on.
std::size_t kvr_parser_remaining(const ParserContext& context);
std::string_view kvr_parser_rest(const ParserContext& context);
std::string_view kvr_parser_whole_line(const ParserContext& context);
// Points the context at a source line, the cursor on its first character.
void kvr_parser_set_source(ParserContext& context, const Value* line);

int kvr_parser_skip_spaces(ParserContext& context);
// Spaces and a ";" comment up to the end of the line (";;" sets the line text flag);
// without a ";" the cursor stays where it was. The characters skipped, or 0.
int kvr_parser_skip_comment(ParserContext& context);
bool kvr_parser_at_comment(const ParserContext& context);
// At the end of the line: op 205 and 1; else -1.
int kvr_parser_end_of_line(ParserContext& context);

// What a SYNTAX error expected; the numbers are fixed.
enum SyntaxWord : int {
  sw_not_space, sw_zzdump, sw_ztrap, sw_command, sw_zcommand, sw_xecute_argument, sw_if_argument,
  sw_write_argument, sw_read_argument, sw_quit_argument, sw_set_argument, sw_goto_argument, sw_do_argument,
  sw_merge_argument, sw_lock_argument, sw_close_argument, sw_use_argument, sw_open_argument, sw_job_argument,
  sw_hang_argument, sw_ksubscripts_argument, sw_kvalue_argument, sw_kill_argument, sw_new_argument,
  sw_view_argument, sw_break_argument, sw_routine_reference_expected, sw_label_reference_expected,
  sw_text_argument_expected, sw_name_required, sw_name_indirection_required, sw_for_requires_local_name_only,
  sw_label_requires_parameter, sw_label_has_not_parameters, sw_database_name, sw_name, sw_close_paren_expected,
  sw_max_index, sw_end_of_line, sw_zwrite, sw_znew, sw_zprint, sw_zsync, sw_zzdump_again, sw_znspace, sw_xecute,
  sw_do, sw_do_argumentless, sw_goto, sw_write, sw_write_mnemonic, sw_write_char, sw_write_tab, sw_view, sw_use,
  sw_tstart, sw_trestart, sw_trollback, sw_tcommit, sw_quit, sw_set, sw_read_mnemonic, sw_read_tab,
  sw_read_char, sw_read, sw_open, sw_new, sw_merge, sw_lock, sw_kill, sw_for_argument_limit, sw_for, sw_if,
  sw_else, sw_job, sw_hang, sw_h, sw_close, sw_break,
};
inline constexpr int kSyntaxWordCount = 79;

const char* kvr_parser_syntax_word(SyntaxWord word);

// SYNTAX with its context word and the source text to show.
[[noreturn]] void kvr_parser_raise_syntax(SyntaxWord word, const char* module, int line, std::string_view shown);

}  // namespace kovra
