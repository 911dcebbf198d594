/*
 * Picks the compile routine for the command at the cursor and describes each command as a constant
 * CommandForm. kvr_parser_find_command looks only at the leading letters, in either case; the
 * routine it returns then matches the keyword and gives 0 with the context unchanged when that
 * fails. Most routines just hand their form to compile_form, while FOR, IF, H and Z add steps of
 * their own. Code goes to the context's line tape, and a postconditional is emitted with a zero
 * operand that is patched once the command's code is complete.
 */
#include "engine/compiler/kvr_parser_commands.h"

#include "engine/compiler/kvr_parser_command_form.h"
#include "engine/compiler/kvr_parser_expr.h"

namespace kovra {

namespace {

// Module named in the SYNTAX errors of KSUBSCRIPTS and KVALUE, which raise_form reports without
// the command's word.
constexpr const char* kKillModule = "kvr_parser_kill";

// With al_code the argumentless opcode is emitted when no argument follows, so "B" alone gives
// op_break and the argument compiler is not called.
constexpr CommandForm kBreak{"BREAK", "B", extended(OpcodeExt::op_break), al_code, true, ar_list,
                             kvr_parser_compile_break_arg, lr_strict, sw_break};
constexpr CommandForm kClose{"CLOSE", "C", plain(Opcode::op_close_all), al_code, true, ar_list,
                             kvr_parser_compile_close_arg, lr_strict, sw_close};
// Argumentless DO gives op_do_block only while a routine is compiled; in any other mode
// emit_argumentless raises SYNTAX.
constexpr CommandForm kDo{"DO",      "D",   plain(Opcode::op_do_block), al_routine_only, true, ar_list,
                          kvr_parser_compile_do_arg, lr_strict, sw_do};
// No postconditional: the ":" in "E:x" is not white space and raises SYNTAX. The next command must
// stand two spaces away, since in "E W 1" the W counts as an argument, which ar_syntax rejects.
constexpr CommandForm kElse{"ELSE", "E", plain(Opcode::op_else), al_code, false, ar_syntax, nullptr, lr_strict, sw_else};
// kNoCode is never emitted: with al_required, emit_argumentless raises before it reaches put_code.
constexpr CommandForm kGoto{"GOTO", "G", kNoCode, al_required, true, ar_list, kvr_parser_compile_goto_arg, lr_strict,
                            sw_goto};
// Matches the full name only. "HALT 5" raises SYNTAX here and does not go on to kHang or kH,
// because the keyword has already matched.
constexpr CommandForm kHalt{"HALT", nullptr, plain(Opcode::op_halt), al_code, true, ar_syntax, nullptr, lr_strict, sw_h};
constexpr CommandForm kHang{"HANG",    nullptr,  kNoCode, al_required, true, ar_list, kvr_parser_compile_hang_arg,
                            lr_strict, sw_hang};
// The opposite case, an abbreviation without a full name: bare "H" emits op_halt, while "H 5" goes
// to the same argument compiler as HANG.
constexpr CommandForm kH{nullptr,   "H",  plain(Opcode::op_halt), al_code, true, ar_list, kvr_parser_compile_hang_arg,
                         lr_strict, sw_h};
constexpr CommandForm kIf{"IF",      "I",  plain(Opcode::op_if_test), al_code, false, ar_list, kvr_parser_compile_if_arg,
                          lr_strict, sw_if};
constexpr CommandForm kJob{"JOB", "J", kNoCode, al_required, true, ar_list, kvr_parser_compile_job_arg, lr_strict, sw_job};
constexpr CommandForm kKill{"KILL", "K", plain(Opcode::op_kill_all), al_code, true, ar_list, kvr_parser_compile_kill_arg,
                            lr_lenient, sw_kill};
// Since kKillModule is set, raise_form does not read sw_kill for this form or for kKvalue.
constexpr CommandForm kKsubscripts{"KSUBSCRIPTS", "KS",       extended(OpcodeExt::op_ksubscripts_all), al_code,
                                   true,          ar_list,    kvr_parser_compile_ksubscripts_arg,      lr_lenient,
                                   sw_kill,       kKillModule};
constexpr CommandForm kKvalue{"KVALUE", "KV",       extended(OpcodeExt::op_kvalue_all), al_code, true, ar_list,
                              kvr_parser_compile_kvalue_arg, lr_lenient, sw_kill, kKillModule};
constexpr CommandForm kLock{"LOCK", "L", plain(Opcode::op_lock_release_all), al_code, true, ar_list,
                            kvr_parser_compile_lock_arg, lr_strict, sw_lock};
constexpr CommandForm kMerge{"MERGE", "M", kNoCode, al_required, true, ar_list, kvr_parser_compile_merge_arg, lr_strict,
                             sw_merge};
constexpr CommandForm kNew{"NEW", "N", plain(Opcode::op_new_all), al_code, true, ar_list, kvr_parser_compile_new_arg,
                           lr_lenient, sw_new};
constexpr CommandForm kOpen{"OPEN", "O", kNoCode, al_required, true, ar_list, kvr_parser_compile_open_arg, lr_strict,
                            sw_open};
// lr_single turns the comma of "Q 1,2" into SYNTAX, where the other list rules would go on to a
// second argument.
constexpr CommandForm kQuit{"QUIT",    "Q",  plain(Opcode::op_quit), al_code, true, ar_list, compile_quit_arg,
                            lr_single, sw_quit};
constexpr CommandForm kRead{"READ", "R", kNoCode, al_required, true, ar_list, kvr_parser_compile_read_arg, lr_lenient,
                            sw_read};
constexpr CommandForm kSet{"SET", "S", kNoCode, al_required, true, ar_list, kvr_parser_compile_set_arg, lr_lenient, sw_set};
constexpr CommandForm kUse{"USE", "U", kNoCode, al_required, true, ar_list, kvr_parser_compile_use_arg, lr_strict, sw_use};
constexpr CommandForm kView{"VIEW", "V", kNoCode, al_required, true, ar_list, kvr_parser_compile_view_arg, lr_strict,
                            sw_view};
// Argumentless WRITE emits the same op_zwrite_all as argumentless ZWRITE.
constexpr CommandForm kWrite{"WRITE",    "W",      plain(Opcode::op_zwrite_all), al_code, true, ar_list,
                             kvr_parser_compile_write_arg, lr_lenient, sw_write};
constexpr CommandForm kXecute{"XECUTE",  "X",       kNoCode, al_required, true, ar_list, kvr_parser_compile_xecute_arg,
                              lr_strict, sw_xecute};
// The argument compiler is null in the four T forms because ar_tx_unimpl never calls it: "TC"
// emits op_tcommit, but "TC x" becomes op_tx_args and takes the rest of the line with it, later
// commands included.
constexpr CommandForm kTcommit{"TCOMMIT", "TC",    plain(Opcode::op_tcommit), al_code, true, ar_tx_unimpl, nullptr,
                               lr_strict, sw_tcommit};
constexpr CommandForm kTrestart{"TRESTART", "TRE",     plain(Opcode::op_trestart), al_code, true, ar_tx_unimpl, nullptr,
                                lr_strict,  sw_trestart};
constexpr CommandForm kTrollback{"TROLLBACK", "TRO",      plain(Opcode::op_trollback), al_code, true, ar_tx_unimpl,
                                 nullptr,     lr_strict, sw_trollback};
constexpr CommandForm kTstart{"TSTART", "TS",     plain(Opcode::op_tstart), al_code, true, ar_tx_unimpl, nullptr,
                              lr_strict, sw_tstart};
constexpr CommandForm kZnspace{"ZNSPACE", "ZN",       kNoCode, al_required, true, ar_list, kvr_parser_compile_znspace_arg,
                               lr_lenient, sw_znspace};
constexpr CommandForm kZzdump{"ZZDUMP",   nullptr,   kNoCode, al_required, true, ar_list, kvr_parser_compile_zzdump_arg,
                              lr_lenient, sw_zzdump};
// In "ZSYNC W 1" one space is consumed, op_zsync is emitted and the cursor is left on the W.
// Before a ";" the space is kept instead.
constexpr CommandForm kZsync{"ZSYNC", nullptr, plain(Opcode::op_zsync), al_code, true, ar_none, nullptr, lr_strict,
                             sw_zsync};
constexpr CommandForm kZprint{"ZPRINT", "ZP", extended(OpcodeExt::op_zprint_all), al_code, true, ar_list,
                              kvr_parser_compile_zprint_arg, lr_lenient, sw_zprint};
constexpr CommandForm kZnew{"ZNEW", nullptr, extended(OpcodeExt::op_znew_all), al_code, true, ar_list,
                            kvr_parser_compile_znew_arg, lr_lenient, sw_znew};
constexpr CommandForm kZwrite{"ZWRITE", "ZW", plain(Opcode::op_zwrite_all), al_code, true, ar_list,
                              kvr_parser_compile_zwrite_arg, lr_lenient, sw_zwrite};
constexpr CommandForm kZtrap{"ZTRAP", "ZT", extended(OpcodeExt::op_ztrap_plain), al_code, true, ar_list,
                             kvr_parser_compile_ztrap_arg, lr_lenient, sw_ztrap};

// Only the two names are read, by match_form. kvr_parser_compile_for chooses its errors and
// opcodes itself, so a change to the other fields does not reach FOR.
constexpr CommandForm kFor{"FOR", "F", plain(Opcode::op_for_forever), al_code, false, ar_syntax, nullptr, lr_strict,
                           sw_for};
// NUL past the end lets the callers look ahead without a length check. No case label matches it,
// so a lone "K" is taken as KILL and a lone "T" as no command.
char upper_at(const ParserContext& context, std::size_t i) {
  if (kvr_parser_remaining(context) <= i) return '\0';
  const char c = context.cursor[i];
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// KILL is the default, so an unknown second letter is not refused here; matching kKill's names
// decides about it.
CommandCompiler find_k_command(const ParserContext& context) {
  switch (upper_at(context, 1)) {
    case 'S': return kvr_parser_compile_ksubscripts;
    case 'V': return kvr_parser_compile_kvalue;
    default: return kvr_parser_compile_kill;
  }
}

CommandCompiler find_t_command(const ParserContext& context) {
  switch (upper_at(context, 1)) {
    case 'C': return kvr_parser_compile_tcommit;
    case 'S': return kvr_parser_compile_tstart;
    case 'R':
      // Two commands share TR, so the third letter decides; "TR" alone gives null.
      if (upper_at(context, 2) == 'O') return kvr_parser_compile_trollback;
      if (upper_at(context, 2) == 'E') return kvr_parser_compile_trestart;
      return nullptr;
    default: return nullptr;
  }
}

}  // namespace

CommandCompiler kvr_parser_find_command(const ParserContext& context) {
  switch (upper_at(context, 0)) {
    case 'B': return kvr_parser_compile_break;
    case 'C': return kvr_parser_compile_close;
    case 'D': return kvr_parser_compile_do;
    case 'E': return kvr_parser_compile_else;
    case 'F': return kvr_parser_compile_for;
    case 'G': return kvr_parser_compile_goto;
    case 'H': return kvr_parser_compile_h;
    case 'I': return kvr_parser_compile_if;
    case 'J': return kvr_parser_compile_job;
    case 'K': return find_k_command(context);
    case 'L': return kvr_parser_compile_lock;
    case 'M': return kvr_parser_compile_merge;
    case 'N': return kvr_parser_compile_new;
    case 'O': return kvr_parser_compile_open;
    case 'Q': return kvr_parser_compile_quit;
    case 'R': return kvr_parser_compile_read;
    case 'S': return kvr_parser_compile_set;
    case 'T': return find_t_command(context);
    case 'U': return kvr_parser_compile_use;
    case 'V': return kvr_parser_compile_view;
    case 'W': return kvr_parser_compile_write;
    case 'X': return kvr_parser_compile_xecute;
    case 'Z': return kvr_parser_compile_z;
    default: return nullptr;
  }
}

int kvr_parser_compile_postcond(ParserContext& context) {
  if (at_end(context)) return -1;
  if (!at_char(context, ':')) return 0;
  const ParserMark saved = kvr_parser_mark(context);
  ++context.cursor;
  // A failing expression may already have put code on the tape, so the tape goes back as well as
  // the cursor.
  if (kvr_parser_compile_expr(context) <= 0) return fail(context, saved);
  // The operand has to be the last thing emitted, because compile_postcond_of looks for it two
  // bytes before the tape's end.
  put_op(context, Opcode::op_postcond);
  rt_op_lenta_put_word(context.line, 0);  // a jump never patched skips nothing
  return kvr_parser_consumed(context, saved);
}
// These wrappers give each form a function of the CommandCompiler type, which is what the lookup
// returns.
int kvr_parser_compile_break(ParserContext& context) { return compile_form(context, kBreak); }
int kvr_parser_compile_close(ParserContext& context) { return compile_form(context, kClose); }
int kvr_parser_compile_do(ParserContext& context) { return compile_form(context, kDo); }
int kvr_parser_compile_else(ParserContext& context) { return compile_form(context, kElse); }

// Goes its own way instead of through compile_form, since the parameters have a compiler without a
// result to test. There is no postconditional step, so the ":" of "F:x" raises SYNTAX.
int kvr_parser_compile_for(ParserContext& context) {
  const ParserMark start = kvr_parser_mark(context);
  const int matched = match_form(context, kFor);
  if (matched < 0) return 0;
  context.cursor += matched;
  if (!at_end(context)) {
    if (!at_white(context)) raise_command(context, sw_for);
    const char* space = context.cursor++;
    // In "F  S x=1" no parameters follow: the cursor goes back to the first space, so that the
    // line rules see both, and op_for_forever is emitted below.
    if (at_end(context) || at_char(context, ';') || at_white(context)) {
      context.cursor = space;
    } else {
      // The parameter compiler emits the loop's own opcode, so this path must return before
      // op_for_forever.
      compile_for_parameters(context);
      return kvr_parser_consumed(context, start);
    }
  }
  put_op(context, Opcode::op_for_forever);
  return kvr_parser_consumed(context, start);
}

int kvr_parser_compile_goto(ParserContext& context) { return compile_form(context, kGoto); }

int kvr_parser_compile_h(ParserContext& context) {
  // Each form starts at the same cursor, since a keyword that does not match changes nothing. Once
  // one matches, compile_form returns a positive length or raises, so the later forms are not
  // tried.
  for (const CommandForm* form : {&kHalt, &kHang, &kH})
    if (const int n = compile_form(context, *form); n > 0) return n;
  return 0;
}

// A character other than white space right after the keyword: no IF (IF takes no postconditional).
int kvr_parser_compile_if(ParserContext& context) {
  // Tested ahead of compile_form, which would raise: "I:x" gives 0 here, where "E:x" is SYNTAX. A
  // keyword that ends the line passes, and the length test keeps cursor[matched] from being read
  // in that case.
  const int matched = match_form(context, kIf);
  if (matched < 0) return 0;
  if (static_cast<std::size_t>(matched) < kvr_parser_remaining(context) &&
      !kvr_char_is(static_cast<unsigned char>(context.cursor[matched]), cc_white))
    return 0;
  // match_form moved nothing, so compile_form matches the keyword again from its start.
  return compile_form(context, kIf);
}

int kvr_parser_compile_job(ParserContext& context) { return compile_form(context, kJob); }
int kvr_parser_compile_kill(ParserContext& context) { return compile_form(context, kKill); }
int kvr_parser_compile_ksubscripts(ParserContext& context) { return compile_form(context, kKsubscripts); }
int kvr_parser_compile_kvalue(ParserContext& context) { return compile_form(context, kKvalue); }
int kvr_parser_compile_lock(ParserContext& context) { return compile_form(context, kLock); }
int kvr_parser_compile_merge(ParserContext& context) { return compile_form(context, kMerge); }
int kvr_parser_compile_new(ParserContext& context) { return compile_form(context, kNew); }
int kvr_parser_compile_open(ParserContext& context) { return compile_form(context, kOpen); }
int kvr_parser_compile_quit(ParserContext& context) { return compile_form(context, kQuit); }
int kvr_parser_compile_read(ParserContext& context) { return compile_form(context, kRead); }
int kvr_parser_compile_set(ParserContext& context) { return compile_form(context, kSet); }
int kvr_parser_compile_tcommit(ParserContext& context) { return compile_form(context, kTcommit); }
int kvr_parser_compile_trestart(ParserContext& context) { return compile_form(context, kTrestart); }
int kvr_parser_compile_trollback(ParserContext& context) { return compile_form(context, kTrollback); }
int kvr_parser_compile_tstart(ParserContext& context) { return compile_form(context, kTstart); }
int kvr_parser_compile_use(ParserContext& context) { return compile_form(context, kUse); }
int kvr_parser_compile_view(ParserContext& context) { return compile_form(context, kView); }
int kvr_parser_compile_write(ParserContext& context) { return compile_form(context, kWrite); }
int kvr_parser_compile_xecute(ParserContext& context) { return compile_form(context, kXecute); }

int kvr_parser_compile_z(ParserContext& context) {
  // A name that none of these forms matches goes on to kvr_parser_compile_zcommand. One that
  // matches but has an argument that does not compile raises inside compile_form, so it never
  // turns into a %ZCMD call.
  for (const CommandForm* form : {&kZnspace, &kZzdump, &kZsync, &kZprint, &kZnew, &kZwrite, &kZtrap})
    if (const int n = compile_form(context, *form); n > 0) return n;
  return kvr_parser_compile_zcommand(context);
}

}  // namespace kovra
