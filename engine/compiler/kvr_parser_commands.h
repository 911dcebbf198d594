// The command table: the compile routine of each command, found by its first letters.
#pragma once

#include <string>

#include "engine/compiler/kvr_parser_context.h"

namespace kovra {

// Compiles one command at the cursor; the characters consumed, 0 when its keyword
// does not match (context unchanged).
using CommandCompiler = int (*)(ParserContext& context);

// The routine for the command starting at the cursor (K and T look at the second
// letter), or null when no command starts with that letter.
CommandCompiler kvr_parser_find_command(const ParserContext& context);

// ":" and an expression: its code, op 66 and a zero uint16 the command patches with the
// distance from that operand to the end of its code. The characters consumed; 0 when no
// ":" follows or the expression fails (context unchanged), -1 at the end of the line.
int kvr_parser_compile_postcond(ParserContext& context);

// One argument of a command (also the text of its "@" indirection at run time): the
// characters consumed, or <= 0 with the context put back.
int kvr_parser_compile_write_arg(ParserContext& context);
int kvr_parser_compile_read_arg(ParserContext& context);
int kvr_parser_compile_open_arg(ParserContext& context);
int kvr_parser_compile_job_arg(ParserContext& context);
int kvr_parser_compile_view_arg(ParserContext& context);    // more than 64 values: SYNTAX in kvr_parser_view
int kvr_parser_compile_break_arg(ParserContext& context);   // more than 64 values: SYNTAX in kvr_parser_break
int kvr_parser_compile_use_arg(ParserContext& context);
int kvr_parser_compile_close_arg(ParserContext& context);
int kvr_parser_compile_set_arg(ParserContext& context);  // variable targets only
// "SET $PIECE" and the like for the opcode of a SET target function; empty for others.
std::string kvr_parser_set_target_spelling(int main);
int kvr_parser_compile_hang_arg(ParserContext& context);
int kvr_parser_compile_if_arg(ParserContext& context);
int kvr_parser_compile_do_arg(ParserContext& context);
int kvr_parser_compile_goto_arg(ParserContext& context);
int kvr_parser_compile_xecute_arg(ParserContext& context);
int kvr_parser_compile_kill_arg(ParserContext& context);
int kvr_parser_compile_kvalue_arg(ParserContext& context);
int kvr_parser_compile_ksubscripts_arg(ParserContext& context);
int kvr_parser_compile_new_arg(ParserContext& context);
int kvr_parser_compile_merge_arg(ParserContext& context);
int kvr_parser_compile_lock_arg(ParserContext& context);  // more than 256 references: SYNTAX INDEX LIMIT
int kvr_parser_compile_znspace_arg(ParserContext& context);
int kvr_parser_compile_zzdump_arg(ParserContext& context);
int kvr_parser_compile_zprint_arg(ParserContext& context);
int kvr_parser_compile_znew_arg(ParserContext& context);
int kvr_parser_compile_zwrite_arg(ParserContext& context);
int kvr_parser_compile_ztrap_arg(ParserContext& context);

// A local name (op 229 and its kin) or "@" atom and op 145.
int kvr_parser_compile_lname(ParserContext& context);

int kvr_parser_compile_break(ParserContext& context);
int kvr_parser_compile_close(ParserContext& context);
int kvr_parser_compile_do(ParserContext& context);
int kvr_parser_compile_else(ParserContext& context);
int kvr_parser_compile_for(ParserContext& context);
int kvr_parser_compile_goto(ParserContext& context);
int kvr_parser_compile_h(ParserContext& context);  // HALT, then HANG, then H
int kvr_parser_compile_if(ParserContext& context);
int kvr_parser_compile_job(ParserContext& context);
int kvr_parser_compile_kill(ParserContext& context);
int kvr_parser_compile_ksubscripts(ParserContext& context);
int kvr_parser_compile_kvalue(ParserContext& context);
int kvr_parser_compile_lock(ParserContext& context);
int kvr_parser_compile_merge(ParserContext& context);
int kvr_parser_compile_new(ParserContext& context);
int kvr_parser_compile_open(ParserContext& context);
int kvr_parser_compile_quit(ParserContext& context);
int kvr_parser_compile_read(ParserContext& context);
int kvr_parser_compile_set(ParserContext& context);
int kvr_parser_compile_tcommit(ParserContext& context);
int kvr_parser_compile_trestart(ParserContext& context);
int kvr_parser_compile_trollback(ParserContext& context);
int kvr_parser_compile_tstart(ParserContext& context);
int kvr_parser_compile_use(ParserContext& context);
int kvr_parser_compile_view(ParserContext& context);
int kvr_parser_compile_write(ParserContext& context);
int kvr_parser_compile_xecute(ParserContext& context);
// The built-in Z commands in turn, then any other Z name as a call of %ZCMD.
int kvr_parser_compile_z(ParserContext& context);
// Literal(name), 254 124, op 10 without arguments; one such call per argument otherwise.
int kvr_parser_compile_zcommand(ParserContext& context);

}  // namespace kovra
