// The opcode numbering shared by the compiler, the interpreter and every compiled
// routine stored in rOBJ: changing a number breaks stored routines. Unlisted numbers
// are unassigned and raise BYTECODE when executed.
//
// Each entry: its operands after the opcode byte (little-endian; "-" for none), then its
// stack effect, before -> after, top rightmost. v: a Value the handler fetches; [v]: the
// same, or null when omitted (op_push_null); r: a reference; x: a Value used as it is;
// c: a CallRecord; t: a SET target; m.k: the marker byte k; n: the count operand; a
// result in parentheses is pushed later by code run on its behalf. Pool operands are byte
// offsets into the routine's NamePool; an inline string is a u16 length and the bytes.
// Jump distances count forward from the byte after the operand. A site slot is two bytes
// the compiler leaves 0, which the interpreter uses on its own copy of the code to keep
// the node the name stood for (kvr_local's name sites).
#pragma once

#include <array>
#include <cstdint>

#include "engine/core/rt_var.h"

namespace kovra {

enum class Opcode : uint8_t {
  op_nop = 0,                         // -; -
  op_push_pool8 = 1,                  // u8 pool offset; -> x
  op_push_pool16 = 2,                 // u16 pool offset; -> x
  op_do_block = 3,                    // -; -
  op_write_expr = 4,                  // -; v ->
  op_write_char = 5,                  // -; v ->
  op_write_tab = 6,                   // -; v ->
  op_write_formfeed = 7,              // -; -
  op_write_newline = 8,               // -; -
  op_zwrite_all = 9,                  // -; -
  op_do_call = 10,                    // -; c ->
  op_do_call_if = 11,                 // -; c [v] ->
  op_open = 12,                       // u8 n; v [v]*2n [v] [v] ->
  op_use = 13,                        // u8 n; v [v]*2n [v] ->
  op_concat = 14,                     // -; v v -> x
  op_add = 15,                        // -; v v -> x
  op_subtract = 16,                   // -; v v -> x
  op_multiply = 17,                   // -; v v -> x
  op_divide = 18,                     // -; v v -> x
  op_modulo = 19,                     // -; v v -> x
  op_int_divide = 20,                 // -; v v -> x
  op_power = 21,                      // -; v v -> x
  op_plus = 22,                       // -; v -> x
  op_negate = 23,                     // -; v -> x
  op_not = 24,                        // -; v -> x
  op_greater = 25,                    // -; v v -> x
  op_less = 26,                       // -; v v -> x
  op_and = 27,                        // -; v v -> x
  op_or = 28,                         // -; v v -> x
  op_equal = 29,                      // -; v v -> x
  op_local_ref_pool8 = 30,            // u8 pool offset; -> r
  op_local_ref_pool16 = 31,           // u16 pool offset; -> r
  op_name_indirect = 32,              // -; v -> (r)
  op_add_subscripts = 33,             // u8 n; r v*n -> r
  op_set_local_call = 34,             // u8 built-in code (kvr_opcode_calls_into_local), u16 site slot, inline
                                      // string (u16 length, bytes); v*n -> (the built-in's result SET into
                                      // one unsubscripted local at its site)
  op_set_subscripts = 35,             // u8 n (at most 63); r v*n -> r
  op_write_mnemonic = 36,             // u8 n; x v*(n-1) -> c
  op_contains = 37,                   // -; v v -> x
  op_follows = 38,                    // -; v v -> x
  op_sorts_after = 39,                // -; v v -> x
  op_not_greater = 40,                // -; v v -> x
  op_not_less = 42,                   // -; v v -> x
  op_not_and = 43,                    // -; v v -> x
  op_not_or = 44,                     // -; v v -> x
  op_not_equal = 45,                  // -; v v -> x
  op_not_contains = 46,               // -; v v -> x
  op_not_follows = 47,                // -; v v -> x
  op_not_sorts_after = 48,            // -; v v -> x
  op_find2 = 49,                      // -; v v -> x
  op_find3 = 50,                      // -; v v v -> x
  op_translate2 = 51,                 // -; v v -> x
  op_translate3 = 52,                 // -; v v v -> x
  op_random = 53,                     // -; v -> x
  op_reverse = 54,                    // -; v -> x
  op_length1 = 55,                    // -; v -> x
  op_length2 = 56,                    // -; v v -> x
  op_extract1 = 57,                   // -; v -> x
  op_extract2 = 58,                   // -; v v -> x
  op_extract3 = 59,                   // -; v v v -> x
  op_ascii1 = 60,                     // -; v -> x
  op_ascii2 = 61,                     // -; v v -> x
  op_char = 62,                       // u8 n; v*n -> x
  op_justify2 = 63,                   // -; v v -> x
  op_justify3 = 64,                   // -; v v v -> x
  op_target_device = 65,              // -; -> t
  op_postcond = 66,                   // u16 skip; v ->
  op_set = 67,                        // u8 n; t*n v ->
  op_call_operands = 68,              // u8 built-in code (kvr_opcode_calls_into_local), then its arguments as
                                      // operand reads (kvr_opcode_operand_read), each its own opcode byte and
                                      // operands, or as op_call_operands of their own (kMaxOperandCallDepth
                                      // deep at most); -> x (the built-in's result)
  op_target_key = 69,                 // -; -> t
  op_target_x = 70,                   // -; -> t
  op_target_y = 71,                   // -; -> t
  op_target_piece2 = 72,              // -; r x -> t
  op_target_extract1 = 73,            // -; r -> t
  op_target_ecode = 74,               // -; -> t
  op_target_etrap = 75,               // -; -> t
  op_target_zerror = 76,              // -; -> t
  op_zdll = 77,                       // u8 n; v*n -> x
  op_trap_end = 78,                   // -; -
  op_qlength = 79,                    // -; v -> x
  op_qsubscript = 80,                 // -; v v -> x
  op_zupper = 81,                     // -; v -> x
  op_zlower = 82,                     // -; v -> x
  op_zconvert = 83,                   // u8 n; v*n -> x
  op_get1 = 84,                       // -; r -> x
  op_get2 = 85,                       // -; r x -> x
  op_name1 = 86,                      // -; r -> x
  op_xecute_guard = 87,               // -; -
  op_name2 = 88,                      // -; r v -> x
  op_match = 89,                      // -; v v -> x
  op_not_match = 90,                  // -; v v -> x
  op_fetch_pattern = 91,              // -; v -> x
  op_tx_args = 92,                    // -; -
  op_listbuild = 93,                  // u8 n; x*n -> x
  op_list = 94,                       // -; v [v] [v] -> x
  op_listfind = 95,                   // -; v [v] [v] -> x
  op_listget = 96,                    // -; v [v] [v] -> x
  op_fnumber2 = 97,                   // -; v v -> x
  op_fnumber3 = 98,                   // -; v v v -> x
  op_piece2 = 99,                     // -; v v -> x
  op_piece3 = 100,                    // -; v v v -> x
  op_piece4 = 101,                    // -; v v v v -> x
  op_lock = 102,                      // -; m.105 (r m.111)... [v] ->
  op_lock_add = 103,                  // -; as op_lock
  op_lock_remove = 104,               // -; as op_lock
  op_mark_lock_list = 105,            // -; -> m.105
  op_lock_release_all = 106,          // -; -
  op_push_null = 107,                 // -; -> null
  op_set_local_call_operands = 108,   // as op_call_operands, then u16 site slot, inline string (u16 length,
                                      // bytes); - (the result SET into one unsubscripted local at its site)
  op_return_code = 109,               // u32 position, u32 length; -
  op_zguid = 110,                     // -; -> x
  op_mark_lock_name = 111,            // -; -> m.111
  op_listdata = 112,                  // -; v [v] -> x
  op_order1 = 113,                    // -; r -> x
  op_order2 = 114,                    // -; r v -> x
  op_data = 115,                      // -; r -> x
  op_query1 = 116,                    // -; r -> x
  op_query2 = 117,                    // -; r v -> x
  op_jump_false8 = 118,               // u8 distance; v ->
  op_jump_false16 = 119,              // u16 distance; v ->
  op_select_none = 120,               // -; -
  op_jump8 = 121,                     // u8 distance; -
  op_jump16 = 122,                    // u16 distance; -
  op_view = 123,                      // u8 n; v*n -> x
  op_ssvn_ref_pool8 = 124,            // u8 pool offset; -> r
  op_ssvn_ref_pool16 = 125,           // u16 pool offset; -> r
  op_target_extract2 = 126,           // -; r x -> t
  op_target_extract3 = 127,           // -; r x x -> t
  op_and_then8 = 128,                 // u8 distance; v -> ([x])
  op_and_then16 = 129,                // u16 distance; as op_and_then8
  op_or_else8 = 130,                  // u8 distance; v -> ([x])
  op_or_else16 = 131,                 // u16 distance; as op_or_else8
  op_not_and_then8 = 132,             // u8 distance; v -> ([x])
  op_not_and_then16 = 133,            // u16 distance; as op_not_and_then8
  op_not_or_else8 = 134,              // u8 distance; v -> ([x])
  op_not_or_else16 = 135,             // u16 distance; as op_not_or_else8
  op_target_piece3 = 136,             // -; r x x -> t
  op_target_piece4 = 137,             // -; r x x x -> t
  op_halt = 138,                      // -; -
  op_hang = 139,                      // -; v ->
  op_kill_all = 140,                  // -; -
  op_mark_kill = 142,                 // -; -> m.142
  op_kill_marked = 143,               // -; m.142 r m.146 ->
  op_kill_except = 144,               // u8 n; x*n ->
  op_local_ref_indirect = 145,        // -; v -> r
  op_mark_kill_ref = 146,             // -; -> m.146
  op_kill = 147,                      // -; r ->
  op_job = 148,                       // u8 n; c [v]*n [v] ->
  op_new_all = 149,                   // -; -
  op_mark_new_list = 150,             // -; -> m.150
  op_new_marked = 151,                // -; m.150 (x m.154)... ->
  op_new_except = 152,                // u8 n; x*n ->
  op_mark_new_name = 154,             // -; -> m.154
  op_new_name = 155,                  // -; x ->
  op_new_name_value = 156,            // -; x v ->
  op_listlength = 157,                // -; v -> x
  op_listsame = 158,                  // -; v v -> x
  op_naked_ref = 159,                 // -; -> r
  op_global_ref_pool8 = 160,          // u8 pool offset; -> r
  op_global_ref_pool16 = 161,         // u16 pool offset; -> r
  op_global_env_ref_pool8 = 162,      // u8 pool offset; v -> r
  op_global_env_ref_pool16 = 163,     // u16 pool offset; v -> r
  op_push_inline_view = 165,          // inline Value; -> x (op_push_inline's constant in place, no copy)
  op_target_qsubscript = 166,         // -; r x -> t
  op_tstart = 167,                    // -; -
  op_trestart = 168,                  // -; -
  op_trollback = 169,                 // -; -
  op_tcommit = 170,                   // -; -
  op_zsync = 171,                     // -; -
  op_target_list3 = 172,              // -; r x x -> t
  op_increment1 = 173,                // -; r -> x
  op_increment2 = 174,                // -; r v -> x
  op_target_reference = 175,          // -; -> t
  op_close_all = 176,                 // -; -
  op_merge = 177,                     // -; r r ->
  op_close = 178,                     // u8 n; v [v]*2n ->
  op_target_list1 = 179,              // -; r -> t
  op_target_list2 = 180,              // -; r x -> t
  op_check_name = 181,                // -; v -> x
  op_split_routine_ref = 182,         // -; v -> x x
  op_stack1 = 183,                    // -; v -> x
  op_stack2 = 184,                    // -; v v -> x
  op_text = 185,                      // -; x -> x
  op_set_local_pool8 = 186,           // u16 site slot, u8 pool offset; v ->
  op_set_local_pool16 = 187,          // u16 site slot, u16 pool offset; v ->
  op_set_local_inline = 188,          // u16 site slot, inline string (u16 length, bytes); v ->
  op_local_view_pool8 = 189,          // as op_local_value_pool8, the value in place (no copy); -> x
  op_local_view_pool16 = 190,         // as op_local_value_pool16, in place; -> x
  op_local_view_inline = 191,         // as op_local_value_inline, in place; -> x
  op_split_entry_ref = 192,           // -; v -> x x x x
  op_check_label = 193,               // -; v -> x
  op_split_label_routine = 194,       // -; v -> x x x
  op_arg_absent = 195,                // -; c -> c
  op_arg_value = 196,                 // -; c v -> c
  op_arg_reference = 197,             // -; c x -> c
  op_skip8 = 198,                     // u8 (skipped); -
  op_call_record = 199,               // -; [v] [v] [v] -> c
  op_call_record_offset = 200,        // -; [v] [v] [v] [v] -> c
  op_check_name_or_indirect = 201,    // -; v -> x
  op_extrinsic = 202,                 // -; c -> (x)
  op_extrinsic_args = 203,            // -; c -> (x)
  op_line_level = 204,                // u8 dot level; -
  op_end_of_line = 205,               // -; -
  op_end_of_routine = 206,            // -; -
  op_xecute = 207,                    // -; v ->
  op_line_text = 208,                 // none (a u16 pool offset of the line text precedes it); -
  op_formals_end = 209,               // u8 formal count; (markers and names) ->
  op_formal = 210,                    // -; -> m.210
  op_formal_empty = 211,              // -; -> m.211
  op_formal_default = 212,            // -; -> m.212
  op_formal_rest = 213,               // -; -> m.213
  op_if_test = 214,                   // -; -
  op_if = 215,                        // -; v ->
  op_else = 216,                      // -; -
  op_if_then = 217,                   // u8 opcode; [v] ->
  op_push_inline = 218,               // inline Value (header and body); -> x
  op_for_forever = 219,               // -; -
  op_for_value = 220,                 // -; v ->
  op_for_step = 221,                  // -; v v ->
  op_for_range = 222,                 // -; v v v ->
  op_for_begin = 223,                 // u8 argument count, u16 body distance; r ->
  op_quit = 224,                      // -; -
  op_quit_value = 225,                // -; v ->
  op_global_ref_inline = 226,         // inline string (u16 length, bytes); -> r
  op_global_env_ref_inline = 227,     // inline string (u16 length, bytes); v -> r
  op_ssvn_ref_inline = 228,           // inline string (u16 length, bytes); -> r
  op_local_ref_inline = 229,          // inline string (u16 length, bytes); -> r
  op_read = 230,                      // -; r [v] [v] ->
  op_read_char = 231,                 // -; r [v] ->
  op_goto = 232,                      // -; c ->
  op_goto_if = 233,                   // -; c v ->
  op_target_bit = 234,                // -; r x -> t
  op_target_ztrap = 235,              // -; -> t
  op_formals_begin = 236,             // -; -
  op_local_value_pool8 = 237,         // u16 site slot, u8 pool offset; -> x
  op_local_value_pool16 = 238,        // u16 site slot, u16 pool offset; -> x
  op_local_value_inline = 239,        // u16 site slot, inline string (u16 length, bytes); -> x
  op_set_local_add_int = 240,         // u16 site slot, i32 constant, inline string (u16 length, bytes); -
                                      // (SET of one local to itself plus the constant)
  op_fetch = 241,                     // -; v -> x
  op_add_int = 242,                   // i32 constant; v -> x (op_add with the constant as its right side)
  op_subtract_int = 243,              // i32 constant; v -> x
  op_multiply_int = 244,              // i32 constant; v -> x
  op_modulo_int = 245,                // i32 constant; v -> x
  op_int_divide_int = 246,            // i32 constant; v -> x
  op_order_local_site = 247,          // u8 n, u8 flags, inline name, site slot, inline name; v*n -> x, or
                                      // v*n -> with kOrderSetsLocal ($ORDER of a local array whose last
                                      // subscript is a local read at its site)
  op_order_global_site = 248,         // as op_order_local_site, of a global
  op_equal_empty = 249,               // -; v -> x (op_equal with the empty string as its right side)
  op_not_equal_empty = 250,           // -; v -> x
  op_local_equal_empty = 251,         // u16 site slot, inline string (u16 length, bytes); -> x (a local ="")
  op_local_not_equal_empty = 252,     // as op_local_equal_empty; -> x (a local '="")
  op_trap = 253,                      // -; -
  op_prefix = 254,                    // u8 extended code; -
  op_invalid = 255,                   // u8 (skipped); -
};

// The codes after op_prefix; 170 and up are unassigned.
enum class OpcodeExt : uint8_t {
  op_zabs = 0,                        // -; v -> x
  op_zarccos = 1,                     // -; v -> x
  op_zarcsin = 2,                     // -; v -> x
  op_zarctan = 3,                     // -; v -> x
  op_zcos = 4,                        // -; v -> x
  op_zcot = 5,                        // -; v -> x
  op_zcsc = 6,                        // -; v -> x
  op_zexp = 7,                        // -; v -> x
  op_zln = 8,                         // -; v -> x
  op_zlog = 9,                        // -; v -> x
  op_zpower = 10,                     // -; v v -> x
  op_zsec = 11,                       // -; v -> x
  op_zsin = 12,                       // -; v -> x
  op_zsqr = 13,                       // -; v -> x
  op_ztan = 14,                       // -; v -> x
  op_zlchar = 15,                     // u8 n; v*n -> x
  op_zwchar = 16,                     // u8 n; v*n -> x
  op_zlascii1 = 17,                   // -; v -> x
  op_zwascii1 = 18,                   // -; v -> x
  op_zlascii2 = 19,                   // -; v v -> x
  op_zwascii2 = 20,                   // -; v v -> x
  op_zquote = 21,                     // -; v -> x
  op_zpi = 22,                        // -; -> x
  op_znspace_value = 23,              // -; -> x
  op_znspace = 24,                    // -; v ->
  op_zcrc2 = 25,                      // -; v v -> x
  op_zcrc3 = 26,                      // -; v v v -> x
  op_zbitand = 27,                    // -; v v -> x
  op_zbitcount = 28,                  // -; v -> x
  op_zbitfind2 = 29,                  // -; v v -> x
  op_zbitget = 30,                    // -; v v -> x
  op_zbitlen = 31,                    // -; v -> x
  op_zbitnot = 32,                    // -; v -> x
  op_zbitor = 33,                     // -; v v -> x
  op_zbitset = 34,                    // -; v v v -> x
  op_zbitstr = 35,                    // -; v v -> x
  op_zbitxor = 36,                    // -; v v -> x
  op_zbitfind3 = 37,                  // -; v v v -> x
  op_zqchar = 39,                     // u8 n; v*n -> x
  op_zqascii1 = 40,                   // -; v -> x
  op_zqascii2 = 41,                   // -; v v -> x
  op_zwrite = 42,                     // -; r ->
  op_zdate1 = 43,                     // -; v -> x
  op_zdate3 = 44,                     // -; v v [v] -> x
  op_zdateh1 = 45,                    // -; v -> x
  op_zdateh2 = 46,                    // -; v v -> x
  op_ztime1 = 47,                     // -; v -> x
  op_ztime2 = 48,                     // -; v v -> x
  op_ztimeh1 = 49,                    // -; v -> x
  op_ztimeh2 = 50,                    // -; v v -> x
  op_xecute_indirect = 51,            // -; v ->
  op_if_indirect = 52,                // -; v ->
  op_quit_flag = 53,                  // -; -> x
  op_write_indirect = 54,             // -; v ->
  op_read_indirect = 55,              // -; v ->
  op_set_indirect = 56,               // -; v ->
  op_goto_indirect = 57,              // -; v ->
  op_horolog = 58,                    // -; -> x
  op_ztimestamp = 59,                 // -; -> x
  op_zversion = 60,                   // -; -> x
  op_ztimezone = 61,                  // -; -> x
  op_job_id = 62,                     // -; -> x
  op_system = 63,                     // -; -> x
  op_zzdump = 64,                     // -; v ->
  op_x = 65,                          // -; -> x
  op_y = 66,                          // -; -> x
  op_key = 67,                        // -; -> x
  op_za = 68,                         // -; -> x
  op_zb = 69,                         // -; -> x
  op_test_value = 70,                 // -; -> x
  op_stack_level = 71,                // -; -> x
  op_storage = 72,                    // -; -> x
  op_io = 73,                         // -; -> x
  op_principal = 74,                  // -; -> x
  op_tlevel = 75,                     // -; -> x
  op_do_indirect = 76,                // -; v ->
  op_merge_indirect = 77,             // -; v ->
  op_kill_indirect = 78,              // -; v ->
  op_new_indirect = 79,               // -; v ->
  op_new_estack = 80,                 // -; -
  op_zname = 81,                      // -; -> x
  op_reference = 82,                  // -; -> x
  op_new_etrap = 83,                  // -; -
  op_new_etrap_value = 84,            // -; v ->
  op_estack = 85,                     // -; -> x
  op_etrap = 86,                      // -; -> x
  op_ecode = 87,                      // -; -> x
  op_zerror = 88,                     // -; -> x
  op_zparent = 89,                    // -; -> x
  op_zchild = 90,                     // -; -> x
  op_job_indirect = 91,               // -; v ->
  op_open_indirect = 92,              // -; v ->
  op_use_indirect = 93,               // -; v ->
  op_close_indirect = 94,             // -; v ->
  op_zeof = 95,                       // -; -> x
  op_view_indirect = 96,              // -; v ->
  op_break_indirect = 97,             // -; v ->
  op_view = 98,                       // u8 n; v*n ->
  op_break_args = 99,                 // u8 n; v*n ->
  op_break = 100,                     // -; -
  op_trestart_value = 101,            // -; -
  op_hang_indirect = 102,             // -; v ->
  op_device_value = 103,              // -; -> x
  op_quit_indirect = 104,             // -; v ->
  op_kvalue_all = 105,                // -; -
  op_kvalue = 106,                    // -; r ->
  op_kvalue_except = 107,             // u8 n; x*n ->
  op_kvalue_indirect = 108,           // -; v ->
  op_ksubscripts_all = 109,           // -; -
  op_ksubscripts = 110,               // -; r ->
  op_ksubscripts_except = 111,        // u8 n; x*n ->
  op_ksubscripts_indirect = 112,      // -; v ->
  op_bit = 113,                       // -; r v -> x
  op_bitcount = 114,                  // -; r [v] -> x
  op_bitfind = 115,                   // -; r v [v] [v] -> x
  op_bitlogic_pack = 116,             // -; r -> x
  op_bitlogic_not = 117,              // -; r -> x
  op_bitlogic_and = 118,              // -; r r -> x
  op_bitlogic_or = 119,               // -; r r -> x
  op_ztrap_value = 120,               // -; -> x
  op_zzdump_indirect = 121,           // -; v ->
  op_zfunc = 122,                     // -; x -> c
  op_zfunc_args = 123,                // -; x -> c
  op_zcmd = 124,                      // -; x -> c
  op_zhorolog = 125,                  // -; -> x
  op_zpcresearch = 126,               // -; v v [v] -> x
  op_zpcrereplace = 127,              // -; v v v [v] -> x
  op_znspace_indirect = 128,          // -; v ->
  op_zwrite_indirect = 129,           // -; v ->
  op_ztrap_indirect = 130,            // -; v ->
  op_ztrap = 131,                     // -; v ->
  op_ztrap_plain = 132,               // -; -
  op_syntax_error = 133,              // -; v ->
  op_znew_all = 134,                  // -; -
  op_znew = 135,                      // -; x ->
  op_znew_indirect = 136,             // -; v ->
  op_znew_except = 137,               // u8 n; x*n ->
  op_zpcrematch = 138,                // -; v v [v] -> x
  op_zbitcat = 139,                   // -; v v -> x
  op_zbitextract = 140,               // -; v v v -> x
  op_zbitrot = 141,                   // -; v v -> x
  op_zboolean = 142,                  // -; v v v -> x
  op_replace = 143,                   // -; v v v [v] [v] [v] -> x
  op_data_value = 144,                // -; r r -> x
  op_zprint_all = 145,                // -; -
  op_zprint = 146,                    // -; x x ->
  op_zprint_indirect = 147,           // -; v ->
  op_zversion_item = 148,             // -; v -> x
  op_listvalid = 149,                 // -; v -> x
  op_listtostring1 = 150,             // -; v -> x
  op_listtostring2 = 151,             // -; v v -> x
  op_listfromstring1 = 152,           // -; v -> x
  op_listfromstring2 = 153,           // -; v v -> x
  op_lock_indirect = 154,             // -; v ->
  op_bit_plain = 155,                 // -; x x -> x
  op_bitcount_plain = 156,            // -; x x -> x
  op_bitfind_plain = 157,             // -; x v [v] [v] -> x
  op_zprevious = 158,                 // -; r -> x
  op_new_test = 159,                  // -; -
  op_new_test_value = 160,            // -; v ->
  op_not_sorts_after_or_equal = 161,  // -; v v -> x
  op_sorts_after_or_equal = 162,      // -; v v -> x
  op_not_follows_or_equal = 163,      // -; v v -> x
  op_follows_or_equal = 164,          // -; v v -> x
  op_not_xor = 165,                   // -; v v -> x
  op_xor = 166,                       // -; v v -> x
  op_new_reference = 167,             // -; -
  op_new_reference_value = 168,       // -; v ->
  op_ssvn_name_error = 169,           // -; -
};

inline constexpr int kOpcodeExtCount = 170;

// ---- operand layouts ------------------------------------------------------------------

// What follows an opcode byte on a tape. Counts and pool operands are bounded when a
// routine object is loaded (kvr_bytecode_fault); the interpreter then reads them in place.
enum class OperandForm : uint8_t {
  unassigned,    // no opcode has this number: BYTECODE
  none,
  u8,            // a byte taken as it is (a dot level, op_invalid's skipped byte)
  count8,        // a count of at most the layout's limit
  opcode8,       // a main opcode without operands, dispatched at once
  skip16,        // a distance counted from the operand's own first byte; 0 skips nothing
  jump8,         // a distance counted from the byte after the operand
  jump16,
  for_begin,     // u8 argument count (at most the limit), then a jump16 to the loop body
  u32_pair,      // a tape position and length
  pool8,         // NamePool offset of a constant Value (a string or a number)
  pool16,
  name_pool8,    // NamePool offset of a name: a string of 1 to 31 bytes
  name_pool16,
  inline_name,   // u16 length and the bytes of a name
  site_name_pool8,    // a site slot (0 in stored code), then a name_pool8
  site_name_pool16,   // a site slot, then a name_pool16
  site_inline_name,   // a site slot, then an inline_name
  inline_value,  // a constant Value in place: header and body
  int32,         // a signed 32-bit constant, any value
  order_site,    // $ORDER of name(v*n,local): u8 n (at most the limit), u8 flags (kOrderFlags),
                 // inline_name of the array, then a site slot and the inline_name of the local
  site_int32_inline_name,  // a site slot, an int32, then an inline_name
  call_site_inline_name,   // a code kvr_opcode_calls_into_local admits, then a site_inline_name
  call_operands,           // such a code, then per argument it takes one operand read (kvr_opcode_operand_read)
                           // or one op_call_operands
  call_operands_site_inline_name,  // a call_operands, then a site_inline_name
  prefix,        // the extended code, then that code's own operands
  line_text,     // none; a line's u16 text offset stands in front of it, in its record
};

// The bytes of a site slot.
inline constexpr std::size_t kSiteSlotSize = 2;

// The flags of an order_site operand.
inline constexpr uint8_t kOrderBackward = 1;   // the direction -1
inline constexpr uint8_t kOrderSetsLocal = 2;  // the answer SET into the local (SET x=$ORDER(...,x))
inline constexpr uint8_t kOrderFlags = kOrderBackward | kOrderSetsLocal;

struct OperandLayout {
  OperandForm form = OperandForm::unassigned;
  uint8_t limit = 0;          // the largest count of count8 and for_begin
  bool in_line_code = true;   // may stand among the instructions of a stored routine line
};

namespace opcode_layout {

using F = OperandForm;
inline constexpr uint8_t kAnyCount = 255;
inline constexpr uint8_t kMaxActualCount = 63;       // a CallRecord holds 63 actuals
inline constexpr uint8_t kMaxFormalCount = 63;
inline constexpr uint8_t kMaxDeviceParamPairs = 126;
inline constexpr uint8_t kMaxJobParams = 254;
inline constexpr uint8_t kMaxViewArgs = 64;          // VIEW and BREAK lists

// Every enumerator has its case (-Wswitch); other numbers are unassigned.
constexpr OperandLayout of(Opcode op) {
  using enum Opcode;
  switch (op) {
    case op_nop: case op_do_block: case op_write_expr: case op_write_char: case op_write_tab:
    case op_write_formfeed: case op_write_newline: case op_zwrite_all: case op_do_call: case op_do_call_if:
    case op_concat: case op_add: case op_subtract: case op_multiply: case op_divide: case op_modulo:
    case op_int_divide: case op_power: case op_plus: case op_negate: case op_not: case op_greater: case op_less:
    case op_and: case op_or: case op_equal: case op_name_indirect: case op_contains: case op_follows:
    case op_sorts_after: case op_not_greater: case op_not_less: case op_not_and: case op_not_or: case op_not_equal:
    case op_not_contains: case op_not_follows: case op_not_sorts_after: case op_find2: case op_find3:
    case op_translate2: case op_translate3: case op_random: case op_reverse: case op_length1: case op_length2:
    case op_extract1: case op_extract2: case op_extract3: case op_ascii1: case op_ascii2: case op_justify2:
    case op_justify3: case op_target_device: case op_target_key: case op_target_x: case op_target_y:
    case op_target_piece2: case op_target_extract1: case op_target_ecode: case op_target_etrap:
    case op_target_zerror: case op_qlength: case op_qsubscript: case op_zupper: case op_zlower: case op_get1:
    case op_get2: case op_name1: case op_name2: case op_match: case op_not_match: case op_fetch_pattern:
    case op_tx_args: case op_list: case op_listfind: case op_listget: case op_fnumber2: case op_fnumber3:
    case op_piece2: case op_piece3: case op_piece4: case op_lock: case op_lock_add: case op_lock_remove:
    case op_mark_lock_list: case op_lock_release_all: case op_push_null: case op_zguid: case op_mark_lock_name:
    case op_listdata: case op_order1: case op_order2: case op_data: case op_query1: case op_query2:
    case op_select_none: case op_target_extract2: case op_target_extract3: case op_target_piece3:
    case op_target_piece4: case op_halt: case op_hang: case op_kill_all: case op_mark_kill: case op_kill_marked:
    case op_local_ref_indirect: case op_mark_kill_ref: case op_kill: case op_new_all: case op_mark_new_list:
    case op_new_marked: case op_mark_new_name: case op_new_name: case op_new_name_value: case op_listlength:
    case op_listsame: case op_naked_ref: case op_target_qsubscript: case op_tstart: case op_trestart:
    case op_trollback: case op_tcommit: case op_zsync: case op_target_list3: case op_increment1:
    case op_increment2: case op_target_reference: case op_close_all: case op_merge: case op_target_list1:
    case op_target_list2: case op_check_name: case op_split_routine_ref: case op_stack1: case op_stack2:
    case op_text: case op_split_entry_ref: case op_check_label: case op_split_label_routine: case op_arg_absent:
    case op_arg_value: case op_arg_reference: case op_call_record: case op_call_record_offset:
    case op_check_name_or_indirect: case op_extrinsic: case op_extrinsic_args: case op_end_of_line: case op_xecute:
    case op_formal: case op_formal_empty: case op_formal_default: case op_formal_rest: case op_if_test: case op_if:
    case op_else: case op_for_forever: case op_for_value: case op_for_step: case op_for_range: case op_quit:
    case op_quit_value: case op_read: case op_read_char: case op_goto: case op_goto_if: case op_target_bit:
    case op_target_ztrap: case op_formals_begin: case op_fetch: case op_equal_empty: case op_not_equal_empty:
      return {F::none};
    case op_trap_end: case op_xecute_guard: case op_trap:  // written by the interpreter on its own tape
      return {F::none, 0, false};
    case op_end_of_routine: return {F::none, 0, false};  // the end record only
    case op_line_text: return {F::line_text, 0, false};  // a line's text trailer only
    case op_invalid: return {F::u8, 0, false};
    case op_line_level: return {F::u8};
    case op_push_pool8: return {F::pool8};
    case op_push_pool16: return {F::pool16};
    case op_local_ref_pool8: case op_ssvn_ref_pool8: case op_global_ref_pool8: case op_global_env_ref_pool8:
      return {F::name_pool8};
    case op_local_ref_pool16: case op_ssvn_ref_pool16: case op_global_ref_pool16: case op_global_env_ref_pool16:
      return {F::name_pool16};
    case op_local_ref_inline: case op_ssvn_ref_inline: case op_global_ref_inline: case op_global_env_ref_inline:
      return {F::inline_name};
    case op_local_value_pool8: case op_set_local_pool8: case op_local_view_pool8: return {F::site_name_pool8};
    case op_local_value_pool16: case op_set_local_pool16: case op_local_view_pool16: return {F::site_name_pool16};
    case op_local_value_inline: case op_set_local_inline: case op_local_equal_empty: case op_local_not_equal_empty:
    case op_local_view_inline:
      return {F::site_inline_name};
    case op_set_local_add_int: return {F::site_int32_inline_name};
    case op_set_local_call: return {F::call_site_inline_name};
    case op_call_operands: return {F::call_operands};
    case op_set_local_call_operands: return {F::call_operands_site_inline_name};
    case op_push_inline: case op_push_inline_view: return {F::inline_value};
    case op_add_int: case op_subtract_int: case op_multiply_int: case op_modulo_int: case op_int_divide_int:
      return {F::int32};
    case op_order_local_site: case op_order_global_site: return {F::order_site, kMaxSubscripts - 1};
    case op_open: case op_use: case op_close: return {F::count8, kMaxDeviceParamPairs};
    case op_add_subscripts: case op_set_subscripts: return {F::count8, kMaxSubscripts};
    case op_write_mnemonic: return {F::count8, kMaxActualCount + 1};  // the mnemonic and its actuals
    case op_skip8: return {F::count8, kMaxActualCount};                // the count of an actual list
    case op_formals_end: return {F::count8, kMaxFormalCount};
    case op_job: return {F::count8, kMaxJobParams};
    case op_char: case op_set: case op_zdll: case op_zconvert: case op_listbuild: case op_view:
    case op_kill_except: case op_new_except:
      return {F::count8, kAnyCount};
    case op_if_then: return {F::opcode8};
    case op_postcond: return {F::skip16};
    case op_jump_false8: case op_jump8: case op_and_then8: case op_or_else8: case op_not_and_then8:
    case op_not_or_else8:
      return {F::jump8};
    case op_jump_false16: case op_jump16: case op_and_then16: case op_or_else16: case op_not_and_then16:
    case op_not_or_else16:
      return {F::jump16};
    case op_for_begin: return {F::for_begin, kAnyCount};
    case op_return_code: return {F::u32_pair, 0, false};
    case op_prefix: return {F::prefix};
  }
  return {};
}

// Codes 170 and up and the enumerator gaps are unassigned.
constexpr OperandLayout of(OpcodeExt op) {
  using enum OpcodeExt;
  switch (op) {
    case op_zabs: case op_zarccos: case op_zarcsin: case op_zarctan: case op_zcos: case op_zcot: case op_zcsc:
    case op_zexp: case op_zln: case op_zlog: case op_zpower: case op_zsec: case op_zsin: case op_zsqr:
    case op_ztan: case op_zlascii1: case op_zwascii1: case op_zlascii2: case op_zwascii2: case op_zquote:
    case op_zpi: case op_znspace_value: case op_znspace: case op_zcrc2: case op_zcrc3: case op_zbitand:
    case op_zbitcount: case op_zbitfind2: case op_zbitget: case op_zbitlen: case op_zbitnot: case op_zbitor:
    case op_zbitset: case op_zbitstr: case op_zbitxor: case op_zbitfind3: case op_zqascii1: case op_zqascii2:
    case op_zwrite: case op_zdate1: case op_zdate3: case op_zdateh1: case op_zdateh2: case op_ztime1:
    case op_ztime2: case op_ztimeh1: case op_ztimeh2: case op_xecute_indirect: case op_if_indirect:
    case op_quit_flag: case op_write_indirect: case op_read_indirect: case op_set_indirect: case op_goto_indirect:
    case op_horolog: case op_ztimestamp: case op_zversion: case op_ztimezone: case op_job_id: case op_system:
    case op_zzdump: case op_x: case op_y: case op_key: case op_za: case op_zb: case op_test_value:
    case op_stack_level: case op_storage: case op_io: case op_principal: case op_tlevel: case op_do_indirect:
    case op_merge_indirect: case op_kill_indirect: case op_new_indirect: case op_new_estack: case op_zname:
    case op_reference: case op_new_etrap: case op_new_etrap_value: case op_estack: case op_etrap: case op_ecode:
    case op_zerror: case op_zparent: case op_zchild: case op_job_indirect: case op_open_indirect:
    case op_use_indirect: case op_close_indirect: case op_zeof: case op_view_indirect: case op_break_indirect:
    case op_break: case op_trestart_value: case op_hang_indirect: case op_device_value: case op_quit_indirect:
    case op_kvalue_all: case op_kvalue: case op_kvalue_indirect: case op_ksubscripts_all: case op_ksubscripts:
    case op_ksubscripts_indirect: case op_bit: case op_bitcount: case op_bitfind: case op_bitlogic_pack:
    case op_bitlogic_not: case op_bitlogic_and: case op_bitlogic_or: case op_ztrap_value: case op_zzdump_indirect:
    case op_zfunc: case op_zfunc_args: case op_zcmd: case op_zhorolog: case op_zpcresearch: case op_zpcrereplace:
    case op_znspace_indirect: case op_zwrite_indirect: case op_ztrap_indirect: case op_ztrap: case op_ztrap_plain:
    case op_syntax_error: case op_znew_all: case op_znew: case op_znew_indirect: case op_zpcrematch:
    case op_zbitcat: case op_zbitextract: case op_zbitrot: case op_zboolean: case op_replace: case op_data_value:
    case op_zprint_all: case op_zprint: case op_zprint_indirect: case op_zversion_item: case op_listvalid:
    case op_listtostring1: case op_listtostring2: case op_listfromstring1: case op_listfromstring2:
    case op_lock_indirect: case op_bit_plain: case op_bitcount_plain: case op_bitfind_plain: case op_zprevious:
    case op_new_test: case op_new_test_value: case op_not_sorts_after_or_equal: case op_sorts_after_or_equal:
    case op_not_follows_or_equal: case op_follows_or_equal: case op_not_xor: case op_xor: case op_new_reference:
    case op_new_reference_value: case op_ssvn_name_error:
      return {F::none};
    case op_zlchar: case op_zwchar: case op_zqchar: case op_kvalue_except: case op_ksubscripts_except:
    case op_znew_except:
      return {F::count8, kAnyCount};
    case op_view: case op_break_args: return {F::count8, kMaxViewArgs};
  }
  return {};
}

template <class Code>
constexpr std::array<OperandLayout, 256> table() {
  std::array<OperandLayout, 256> t{};
  for (int code = 0; code < 256; ++code) t[code] = of(static_cast<Code>(code));
  return t;
}

}  // namespace opcode_layout

// The operand layout of each main code and of each code after op_prefix, by byte.
inline constexpr std::array<OperandLayout, 256> kOpcodeLayouts = opcode_layout::table<Opcode>();
inline constexpr std::array<OperandLayout, 256> kOpcodeExtLayouts = opcode_layout::table<OpcodeExt>();

constexpr bool kvr_opcode_assigned(uint8_t code) { return kOpcodeLayouts[code].form != OperandForm::unassigned; }
constexpr bool kvr_opcode_ext_assigned(uint8_t code) {
  return kOpcodeExtLayouts[code].form != OperandForm::unassigned;
}

// The byte that stands for the opcode on a tape.
constexpr uint8_t kvr_op_byte(Opcode op) { return static_cast<uint8_t>(op); }

// The form of an arithmetic operator that takes an int32 constant right side as its own
// operand, op_nop for an operator without one.
constexpr Opcode kvr_opcode_with_int32(Opcode op) {
  switch (op) {
    case Opcode::op_add: return Opcode::op_add_int;
    case Opcode::op_subtract: return Opcode::op_subtract_int;
    case Opcode::op_multiply: return Opcode::op_multiply_int;
    case Opcode::op_modulo: return Opcode::op_modulo_int;
    case Opcode::op_int_divide: return Opcode::op_int_divide_int;
    default: return Opcode::op_nop;
  }
}

// The built-ins whose result op_set_local_call stores: functions of values alone, which
// neither read nor change a variable nor run other M code, their arguments on the stack.
constexpr bool kvr_opcode_calls_into_local(uint8_t code) {
  using enum Opcode;
  switch (static_cast<Opcode>(code)) {
    case op_concat: case op_piece2: case op_piece3: case op_piece4: case op_extract1: case op_extract2:
    case op_extract3: case op_length1: case op_length2: case op_find2: case op_find3: case op_translate2:
    case op_translate3: case op_justify2: case op_justify3: case op_reverse: case op_ascii1: case op_ascii2:
      return true;
    default:
      return false;
  }
}

// The arguments such a built-in takes (all of them given: none is left out).
constexpr int kvr_opcode_call_arguments(uint8_t code) {
  using enum Opcode;
  switch (static_cast<Opcode>(code)) {
    case op_reverse: case op_length1: case op_extract1: case op_ascii1: return 1;
    case op_concat: case op_piece2: case op_extract2: case op_length2: case op_find2: case op_translate2:
    case op_justify2: case op_ascii2:
      return 2;
    case op_piece3: case op_extract3: case op_find3: case op_translate3: case op_justify3: return 3;
    case op_piece4: return 4;
    default: return 0;
  }
}

// The reads that may stand as a built-in's operands in op_call_operands: a constant,
// or an unsubscripted local's value in place. Each keeps its own opcode byte and
// operands there.
constexpr bool kvr_opcode_operand_read(uint8_t code) {
  using enum Opcode;
  switch (static_cast<Opcode>(code)) {
    case op_push_pool8: case op_push_pool16: case op_push_inline_view: case op_local_view_pool8:
    case op_local_view_pool16: case op_local_view_inline:
      return true;
    default:
      return false;
  }
}

// The levels of op_call_operands standing one inside another as operands, the
// outermost call (or op_set_local_call_operands) counted: $E($P(x,"^",2),1,3)_y is 3.
inline constexpr int kMaxOperandCallDepth = 4;

// The form of a comparison that takes the empty string as its right side, op_nop for
// one without.
constexpr Opcode kvr_opcode_with_empty(Opcode op) {
  switch (op) {
    case Opcode::op_equal: return Opcode::op_equal_empty;
    case Opcode::op_not_equal: return Opcode::op_not_equal_empty;
    default: return Opcode::op_nop;
  }
}

// Stored routines depend on these; a literal triple is its short, long and inline forms.
static_assert(kvr_op_byte(Opcode::op_end_of_line) == 205 && kvr_op_byte(Opcode::op_end_of_routine) == 206);
static_assert(kvr_op_byte(Opcode::op_line_text) == 208 && kvr_op_byte(Opcode::op_prefix) == 254);
static_assert(kvr_op_byte(Opcode::op_push_pool8) == 1 && kvr_op_byte(Opcode::op_push_pool16) == 2 &&
              kvr_op_byte(Opcode::op_push_inline) == 218);
static_assert(kvr_op_byte(Opcode::op_local_ref_pool8) == 30 && kvr_op_byte(Opcode::op_local_ref_pool16) == 31 &&
              kvr_op_byte(Opcode::op_local_ref_inline) == 229);
static_assert(static_cast<int>(OpcodeExt::op_ssvn_name_error) == kOpcodeExtCount - 1);

}  // namespace kovra
