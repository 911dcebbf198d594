// Argument indirection inside the interpreter: each command's "@" handler compiles the
// popped text with that command's argument compiler and runs the new code behind a
// return frame (kvr_runtime_indirect.cpp). Only the interpreter's own files include this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "engine/compiler/kvr_parser_commands.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"

namespace kovra {

// How the arguments of one text are read.
enum IndirectList : int {
  il_strict,  // "," continues, the end ends, anything else is text left over
  il_call,    // "," continues, anything else ends the list unread (DO, GOTO)
  il_quit,    // one expression using the whole text, then QUIT with its value
  il_xecute,  // white space around arguments; an empty text runs nothing
};

struct IndirectRow {
  OpcodeExt code;
  int (*compile)(ParserContext& context);
  SyntaxWord word;
  int left_over_line;  // 0: the form has no such error
  int failed_line;
  IndirectList list;
};

inline constexpr IndirectRow kIndirectRows[] = {
    {OpcodeExt::op_break_indirect, kvr_parser_compile_break_arg, sw_break_argument, 1826, 1832, il_strict},
    {OpcodeExt::op_view_indirect, kvr_parser_compile_view_arg, sw_view_argument, 1898, 1904, il_strict},
    {OpcodeExt::op_new_indirect, kvr_parser_compile_new_arg, sw_new_argument, 1970, 1976, il_strict},
    {OpcodeExt::op_kill_indirect, kvr_parser_compile_kill_arg, sw_kill_argument, 2042, 2048, il_strict},
    {OpcodeExt::op_kvalue_indirect, kvr_parser_compile_kvalue_arg, sw_kvalue_argument, 2114, 2120, il_strict},
    {OpcodeExt::op_ksubscripts_indirect, kvr_parser_compile_ksubscripts_arg, sw_ksubscripts_argument, 2186, 2192,
     il_strict},
    {OpcodeExt::op_hang_indirect, kvr_parser_compile_hang_arg, sw_hang_argument, 2258, 2264, il_strict},
    {OpcodeExt::op_job_indirect, kvr_parser_compile_job_arg, sw_job_argument, 2330, 2336, il_strict},
    {OpcodeExt::op_open_indirect, kvr_parser_compile_open_arg, sw_open_argument, 2402, 2408, il_strict},
    {OpcodeExt::op_use_indirect, kvr_parser_compile_use_arg, sw_use_argument, 2474, 2480, il_strict},
    {OpcodeExt::op_close_indirect, kvr_parser_compile_close_arg, sw_close_argument, 2546, 2552, il_strict},
    {OpcodeExt::op_lock_indirect, kvr_parser_compile_lock_arg, sw_lock_argument, 2594, 2599, il_strict},
    {OpcodeExt::op_merge_indirect, kvr_parser_compile_merge_arg, sw_merge_argument, 2660, 2666, il_strict},
    {OpcodeExt::op_do_indirect, kvr_parser_compile_do_arg, sw_do_argument, 0, 2742, il_call},
    {OpcodeExt::op_goto_indirect, kvr_parser_compile_goto_arg, sw_goto_argument, 0, 2818, il_call},
    {OpcodeExt::op_set_indirect, kvr_parser_compile_set_arg, sw_set_argument, 2888, 2894, il_strict},
    {OpcodeExt::op_quit_indirect, kvr_parser_compile_expr, sw_quit_argument, 2945, 2951, il_quit},
    {OpcodeExt::op_read_indirect, kvr_parser_compile_read_arg, sw_read_argument, 3062, 3068, il_strict},
    {OpcodeExt::op_write_indirect, kvr_parser_compile_write_arg, sw_write_argument, 3134, 3140, il_strict},
    {OpcodeExt::op_if_indirect, kvr_parser_compile_if_arg, sw_if_argument, 3207, 3213, il_strict},
    {OpcodeExt::op_zzdump_indirect, kvr_parser_compile_zzdump_arg, sw_zzdump, 3262, 3268, il_strict},
    {OpcodeExt::op_znspace_indirect, kvr_parser_compile_znspace_arg, sw_znspace, 3315, 3321, il_strict},
    {OpcodeExt::op_zprint_indirect, kvr_parser_compile_zprint_arg, sw_zprint, 3368, 3374, il_strict},
    {OpcodeExt::op_znew_indirect, kvr_parser_compile_znew_arg, sw_znew, 3421, 3427, il_strict},
    {OpcodeExt::op_zwrite_indirect, kvr_parser_compile_zwrite_arg, sw_zwrite, 3474, 3480, il_strict},
    {OpcodeExt::op_ztrap_indirect, kvr_parser_compile_ztrap_arg, sw_ztrap, 3527, 3533, il_strict},
    {OpcodeExt::op_xecute_indirect, kvr_parser_compile_xecute_arg, sw_xecute_argument, 3611, 3617, il_xecute},
};

// Pops the argument text, compiles it by the row and runs the new code.
bool kvr_runtime_indirect_argument(RunState& r, const IndirectRow& row);

template <std::size_t Row>
bool kvr_op_indirect_argument(RunState& r) {
  return kvr_runtime_indirect_argument(r, kIndirectRows[Row]);
}

template <std::size_t... Rows>
constexpr void kvr_runtime_wire_indirect_rows(std::array<Handler, 256>& table, std::index_sequence<Rows...>) {
  ((table[static_cast<uint8_t>(kIndirectRows[Rows].code)] = kvr_op_indirect_argument<Rows>), ...);
}

// Every row's handler into the extended table.
constexpr void kvr_runtime_wire_indirect(std::array<Handler, 256>& table) {
  kvr_runtime_wire_indirect_rows(table, std::make_index_sequence<std::size(kIndirectRows)>{});
}

// Ops 145 and 201: a name text is taken as it is, a text starting with "@" is compiled
// and run (kvr_runtime_util_indirect_lname, kvr_runtime_util_indirect_name).
bool kvr_op_local_ref_indirect(RunState& r);
bool kvr_op_check_name_or_indirect(RunState& r);

}  // namespace kovra
