/*
 * Compiles what follows a "$" into postfix code on the line tape: built-in functions, special
 * variables, and names starting with "Z" that the tables do not hold. Two constant tables drive
 * the work; a function's row gives its spelling, the shape of its arguments and its opcodes by
 * argument count. kvr_parser_compile_intrinsic runs the attempts in a fixed order, and
 * compile_call picks the argument compiler by shape, then emits the opcode. Cursor and tape live
 * in the ParserContext and move together: an attempt that answers -1 leaves both as they were, so
 * that the next can start from the same "$".
 */
#include "engine/compiler/kvr_parser_intrinsic.h"

#include <cstring>
#include <string_view>

#include "engine/core/kvr_parser_chars.h"
#include "engine/compiler/kvr_parser_entryref.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_fuse.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/kvr_opcodes.h"
#include "engine/core/rt_error.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_parser";
// Source lines of the errors raised here.
constexpr int kLineArguments = 3104;
constexpr int kLineListLimit = 3110;
constexpr int kLineSelectArgs = 3120;
constexpr int kLineSelectCode = 3130;
constexpr int kLineNesting = 3150;

// The count goes on the tape as one byte after the opcode, so 255 is the most it can express.
constexpr int kMaxCounted = 255;
// Arguments whose starts compile_arguments keeps: as many as $ORDER takes.
constexpr int kKeptStarts = 2;
// Sizes the array of pairs that compile_select keeps on the C stack; a 257th pair raises instead
// of writing past it.
constexpr int kMaxSelectPairs = 256;

// An opcode; with kExtended set, op_prefix and the low byte.
constexpr uint16_t kExtended = 0x100;

// What ends a call on the tape: the null pushes for arguments left out, then the opcode in one
// byte, or in two when kExtended is set in op. An op of 0 marks an unused slot in a row.
struct Code {
  uint8_t absent;  // op_push_null pushes in front, one per optional argument left out
  uint16_t op;
};
constexpr Code op(Opcode o) { return {0, kvr_op_byte(o)}; }
constexpr Code ext(OpcodeExt o) { return {0, static_cast<uint16_t>(kExtended | static_cast<uint8_t>(o))}; }
// Replaces the null count of c and keeps its opcode, so that one opcode taking a fixed number of
// operands can serve several argument counts.
constexpr Code absent(uint8_t n, Code c) { return {n, c.op}; }

// Selects both how compile_call reads the arguments and what it emits behind them. The shapes
// select, bitlogic and place have emitted their opcode by the time the arguments are done; the
// others get it in the second switch.
enum class ArgShape : uint8_t {
  values,        // expressions, except the arguments flagged as references
  bit_fallback,  // a reference first, else an expression with the alternative opcode
  bit_strict,    // as bit_fallback, but a reference that does not end the argument raises
  counted,       // 1 to 255 expressions, the opcode, their count
  listbuild,
  select,
  bitlogic,
  place,
};

// One built-in. For values and the bit shapes, codes is indexed by the argument count less
// min_args, so max_args may exceed min_args by at most 3; the other shapes use codes[0] alone.
struct IntrinsicFunction {
  std::string_view name;
  std::string_view abbreviation;
  ArgShape shape;
  uint8_t min_args;
  uint8_t max_args;
  uint8_t references;  // bit i: argument i is a variable reference
  Code codes[4];       // by argument count, from min_args on
  Code expression_form = {};  // bit_fallback and bit_strict: the opcode with an expression first
  bool quiet = false;         // arguments that do not fit fail the atom instead of raising SYNTAX
};

using S = ArgShape;
using O = Opcode;
using X = OpcodeExt;

// In the order they are tried.
constexpr IntrinsicFunction kFunctions[] = {
    {"BITCOUNT", "", S::bit_fallback, 1, 2, 0, {absent(1, ext(X::op_bitcount_plain)), ext(X::op_bitcount_plain)},
     ext(X::op_bitcount)},
    {"BITFIND", "", S::bit_strict, 2, 4, 0,
     {absent(2, ext(X::op_bitfind_plain)), absent(1, ext(X::op_bitfind_plain)), ext(X::op_bitfind_plain)},
     ext(X::op_bitfind)},
    {"BITLOGIC", "", S::bitlogic, 1, 1, 0, {ext(X::op_bitlogic_pack)}},
    {"BIT", "", S::bit_fallback, 2, 2, 0, {ext(X::op_bit_plain)}, ext(X::op_bit)},
    {"FIND", "F", S::values, 2, 3, 0, {op(O::op_find2), op(O::op_find3)}},
    {"ASCII", "A", S::values, 1, 2, 0, {op(O::op_ascii1), op(O::op_ascii2)}},
    {"CHAR", "C", S::counted, 1, kMaxCounted, 0, {op(O::op_char)}},
    {"DATA", "D", S::values, 1, 2, 0b11, {op(O::op_data), ext(X::op_data_value)}},
    {"EXTRACT", "E", S::values, 1, 3, 0, {op(O::op_extract1), op(O::op_extract2), op(O::op_extract3)}},
    {"FNUMBER", "FN", S::values, 2, 3, 0, {op(O::op_fnumber2), op(O::op_fnumber3)}},
    {"GET", "G", S::values, 1, 2, 0b1, {op(O::op_get1), op(O::op_get2)}},
    {"JUSTIFY", "J", S::values, 2, 3, 0, {op(O::op_justify2), op(O::op_justify3)}},
    {"INCREMENT", "I", S::values, 1, 2, 0b1, {op(O::op_increment1), op(O::op_increment2)}},
    {"LENGTH", "L", S::values, 1, 2, 0, {op(O::op_length1), op(O::op_length2)}},
    {"LISTBUILD", "LB", S::listbuild, 1, kMaxCounted, 0, {op(O::op_listbuild)}},
    {"LISTDATA", "LD", S::values, 1, 2, 0, {absent(1, op(O::op_listdata)), op(O::op_listdata)}},
    {"LISTTOSTRING", "LTS", S::values, 1, 2, 0, {ext(X::op_listtostring1), ext(X::op_listtostring2)}},
    {"LISTFROMSTRING", "LFS", S::values, 1, 2, 0, {ext(X::op_listfromstring1), ext(X::op_listfromstring2)}},
    {"LISTFIND", "LF", S::values, 2, 3, 0, {absent(1, op(O::op_listfind)), op(O::op_listfind)}},
    {"LISTGET", "LG", S::values, 1, 3, 0,
     {absent(2, op(O::op_listget)), absent(1, op(O::op_listget)), op(O::op_listget)}},
    {"LISTLENGTH", "LL", S::values, 1, 1, 0, {op(O::op_listlength)}},
    {"LISTSAME", "LS", S::values, 2, 2, 0, {op(O::op_listsame)}},
    {"LISTVALID", "LV", S::values, 1, 1, 0, {ext(X::op_listvalid)}},
    {"LIST", "LI", S::values, 1, 3, 0, {absent(2, op(O::op_list)), absent(1, op(O::op_list)), op(O::op_list)}},
    {"NAME", "NA", S::values, 1, 2, 0b1, {op(O::op_name1), op(O::op_name2)}},
    {"ORDER", "O", S::values, 1, 2, 0b1, {op(O::op_order1), op(O::op_order2)}},
    {"PIECE", "P", S::values, 2, 4, 0, {op(O::op_piece2), op(O::op_piece3), op(O::op_piece4)}},
    {"QLENGTH", "QL", S::values, 1, 1, 0, {op(O::op_qlength)}},
    {"QSUBSCRIPT", "QS", S::values, 2, 2, 0, {op(O::op_qsubscript)}},
    {"QUERY", "Q", S::values, 1, 2, 0b1, {op(O::op_query1), op(O::op_query2)}},
    {"REPLACE", "", S::values, 3, 6, 0,
     {absent(3, ext(X::op_replace)), absent(2, ext(X::op_replace)), absent(1, ext(X::op_replace)),
      ext(X::op_replace)},
     {},
     true},
    {"REVERSE", "RE", S::values, 1, 1, 0, {op(O::op_reverse)}},
    {"RANDOM", "R", S::values, 1, 1, 0, {op(O::op_random)}},
    {"SELECT", "S", S::select, 1, 1, 0, {op(O::op_select_none)}},
    {"STACK", "ST", S::values, 1, 2, 0, {op(O::op_stack1), op(O::op_stack2)}},
    {"TEXT", "T", S::place, 1, 1, 0, {op(O::op_text)}},
    {"TRANSLATE", "TR", S::values, 2, 3, 0, {op(O::op_translate2), op(O::op_translate3)}},
    {"VIEW", "V", S::counted, 1, kMaxCounted, 0, {op(O::op_view)}},
    {"ZVERSION", "ZV", S::values, 1, 1, 0, {ext(X::op_zversion_item)}},
    {"ZCRC", "", S::values, 2, 3, 0, {ext(X::op_zcrc2), ext(X::op_zcrc3)}},
    {"ZCONVERT", "ZCVT", S::counted, 1, kMaxCounted, 0, {op(O::op_zconvert)}},
    {"ZUCASE", "ZUPPER", S::values, 1, 1, 0, {op(O::op_zupper)}},
    {"ZLCASE", "ZLOWER", S::values, 1, 1, 0, {op(O::op_zlower)}},
    {"ZLCHAR", "ZLC", S::counted, 1, kMaxCounted, 0, {ext(X::op_zlchar)}},
    {"ZWCHAR", "ZWC", S::counted, 1, kMaxCounted, 0, {ext(X::op_zwchar)}},
    {"ZQCHAR", "ZQC", S::counted, 1, kMaxCounted, 0, {ext(X::op_zqchar)}},
    {"ZQASCII", "ZQA", S::values, 1, 2, 0, {ext(X::op_zqascii1), ext(X::op_zqascii2)}},
    {"ZLASCII", "ZLA", S::values, 1, 2, 0, {ext(X::op_zlascii1), ext(X::op_zlascii2)}},
    {"ZWASCII", "ZWA", S::values, 1, 2, 0, {ext(X::op_zwascii1), ext(X::op_zwascii2)}},
    {"ZQUOTE", "", S::values, 1, 1, 0, {ext(X::op_zquote)}},
    {"ZBITCAT", "", S::values, 2, 2, 0, {ext(X::op_zbitcat)}},
    {"ZBITEXTRACT", "", S::values, 3, 3, 0, {ext(X::op_zbitextract)}},
    {"ZBITROT", "", S::values, 2, 2, 0, {ext(X::op_zbitrot)}},
    {"ZBITAND", "", S::values, 2, 2, 0, {ext(X::op_zbitand)}},
    {"ZBITCOUNT", "", S::values, 1, 1, 0, {ext(X::op_zbitcount)}},
    {"ZBITFIND", "", S::values, 2, 3, 0, {ext(X::op_zbitfind2), ext(X::op_zbitfind3)}},
    {"ZBITGET", "", S::values, 2, 2, 0, {ext(X::op_zbitget)}},
    {"ZBITLEN", "", S::values, 1, 1, 0, {ext(X::op_zbitlen)}},
    {"ZBITNOT", "", S::values, 1, 1, 0, {ext(X::op_zbitnot)}},
    {"ZBITOR", "", S::values, 2, 2, 0, {ext(X::op_zbitor)}},
    {"ZBITSET", "", S::values, 3, 3, 0, {ext(X::op_zbitset)}},
    {"ZBITSTR", "", S::values, 2, 2, 0, {ext(X::op_zbitstr)}},
    {"ZBITXOR", "", S::values, 2, 2, 0, {ext(X::op_zbitxor)}},
    {"ZDLL", "", S::counted, 1, kMaxCounted, 0, {op(O::op_zdll)}},
    {"ZDATE", "ZD", S::values, 1, 3, 0, {ext(X::op_zdate1), absent(1, ext(X::op_zdate3)), ext(X::op_zdate3)}},
    {"ZDATEH", "ZDH", S::values, 1, 2, 0, {ext(X::op_zdateh1), ext(X::op_zdateh2)}},
    {"ZTIME", "ZT", S::values, 1, 2, 0, {ext(X::op_ztime1), ext(X::op_ztime2)}},
    {"ZTIMEH", "ZTH", S::values, 1, 2, 0, {ext(X::op_ztimeh1), ext(X::op_ztimeh2)}},
    {"ZBOOLEAN", "ZB", S::values, 3, 3, 0, {ext(X::op_zboolean)}},
    {"ZPCREMATCH", "ZPCREM", S::values, 2, 3, 0, {absent(1, ext(X::op_zpcrematch)), ext(X::op_zpcrematch)}},
    {"ZPCREREPLACE", "ZPCRER", S::values, 3, 4, 0, {absent(1, ext(X::op_zpcrereplace)), ext(X::op_zpcrereplace)}},
    {"ZPCRESEARCH", "ZPCRES", S::values, 2, 3, 0, {absent(1, ext(X::op_zpcresearch)), ext(X::op_zpcresearch)}},
    {"ZPREVIOUS", "ZP", S::values, 1, 1, 0b1, {ext(X::op_zprevious)}},
    {"ZABS", "", S::values, 1, 1, 0, {ext(X::op_zabs)}},
    {"ZARCCOS", "", S::values, 1, 1, 0, {ext(X::op_zarccos)}},
    {"ZARCSIN", "", S::values, 1, 1, 0, {ext(X::op_zarcsin)}},
    {"ZARCTAN", "", S::values, 1, 1, 0, {ext(X::op_zarctan)}},
    {"ZCOS", "", S::values, 1, 1, 0, {ext(X::op_zcos)}},
    {"ZCOT", "", S::values, 1, 1, 0, {ext(X::op_zcot)}},
    {"ZCSC", "", S::values, 1, 1, 0, {ext(X::op_zcsc)}},
    {"ZEXP", "", S::values, 1, 1, 0, {ext(X::op_zexp)}},
    {"ZLN", "", S::values, 1, 1, 0, {ext(X::op_zln)}},
    {"ZLOG", "", S::values, 1, 1, 0, {ext(X::op_zlog)}},
    {"ZSEC", "", S::values, 1, 1, 0, {ext(X::op_zsec)}},
    {"ZSIN", "", S::values, 1, 1, 0, {ext(X::op_zsin)}},
    {"ZSQR", "", S::values, 1, 1, 0, {ext(X::op_zsqr)}},
    {"ZPOWER", "", S::values, 2, 2, 0, {ext(X::op_zpower)}},
    {"ZTAN", "", S::values, 1, 1, 0, {ext(X::op_ztan)}},
};

struct SpecialVariable {
  std::string_view name;
  std::string_view abbreviation;
  Code code;
};

// The standard ones, then those starting with "Z", each part in the order tried. A
// name without abbreviation must be written exactly; $ZNSPACE must be written in full
// since $ZN is $ZNAME.
constexpr SpecialVariable kSpecialVariables[] = {
    {"SYSTEM", "SY", ext(X::op_system)},
    {"ETRAP", "ET", ext(X::op_etrap)},
    {"ECODE", "EC", ext(X::op_ecode)},
    {"DEVICE", "D", ext(X::op_device_value)},
    {"ESTACK", "ES", ext(X::op_estack)},
    {"HOROLOG", "H", ext(X::op_horolog)},
    {"X", "", ext(X::op_x)},
    {"Y", "", ext(X::op_y)},
    {"KEY", "K", ext(X::op_key)},
    {"TLEVEL", "TL", ext(X::op_tlevel)},
    {"TRESTART", "TR", ext(X::op_trestart_value)},
    {"TEST", "T", ext(X::op_test_value)},
    {"STACK", "ST", ext(X::op_stack_level)},
    {"STORAGE", "S", ext(X::op_storage)},
    {"JOB", "J", ext(X::op_job_id)},
    {"IO", "I", ext(X::op_io)},
    {"PRINCIPAL", "P", ext(X::op_principal)},
    {"QUIT", "Q", ext(X::op_quit_flag)},
    {"REFERENCE", "R", ext(X::op_reference)},
    {"ZA", "", ext(X::op_za)},
    {"ZB", "", ext(X::op_zb)},
    {"ZNAME", "ZN", ext(X::op_zname)},
    {"ZERROR", "ZE", ext(X::op_zerror)},
    {"ZVERSION", "ZV", ext(X::op_zversion)},
    {"ZPARENT", "ZP", ext(X::op_zparent)},
    {"ZCHILD", "ZC", ext(X::op_zchild)},
    {"ZHOROLOG", "ZH", ext(X::op_zhorolog)},
    {"ZREFERENCE", "ZR", ext(X::op_reference)},
    {"ZTIMESTAMP", "ZTS", ext(X::op_ztimestamp)},
    {"ZTIMEZONE", "ZTZ", ext(X::op_ztimezone)},
    {"ZTRAP", "ZT", ext(X::op_ztrap_value)},
    {"ZGUID", "", op(O::op_zguid)},
    {"ZPI", "", ext(X::op_zpi)},
    {"ZNSPACE", "", ext(X::op_znspace_value)},
    {"ZEOF", "", ext(X::op_zeof)},
};

// ---- context helpers ----

using Mark = ParserMark;

Mark mark(const ParserContext& c) { return kvr_parser_mark(c); }

// Puts cursor and tape back to the mark, so that code emitted by a half-finished attempt does not
// stay in front of the next attempt's code.
int fail(ParserContext& c, const Mark& m) {
  kvr_parser_restore(c, m);
  return -1;
}

int consumed(const ParserContext& c, const Mark& m) { return kvr_parser_consumed(c, m); }

std::size_t left(const ParserContext& c) { return kvr_parser_remaining(c); }

// The length is tested before the character is read, so looking beyond the end of the source gives
// false.
bool at(const ParserContext& c, char ch, std::size_t offset = 0) {
  return left(c) > offset && c.cursor[offset] == ch;
}

// Also handed to kvr_parser_compile_reference_or_expr as its keep test: a reference followed by
// anything else, as x in x+1, is then compiled as the start of an expression.
bool at_argument_end(const ParserContext& c) { return at(c, ',') || at(c, ')'); }

void emit_byte(ParserContext& c, uint8_t b) { rt_op_lenta_put_byte(c.line, b); }

// The nulls go behind the arguments already compiled, where the missing trailing operands belong.
// $LISTGET(x) has absent 2: the code of x, op_push_null twice, then op_listget, the same three
// operands as the full form.
void emit(ParserContext& c, Code code) {
  for (int i = 0; i < code.absent; ++i) emit_byte(c, kvr_op_byte(Opcode::op_push_null));
  if (code.op & kExtended) emit_byte(c, kvr_op_byte(Opcode::op_prefix));
  emit_byte(c, static_cast<uint8_t>(code.op));
}

void emit_literal(ParserContext& c, const char* text, std::size_t n) {
  kvr_parser_emit_literal(text, n, kTripleLiteral, c);
}

[[noreturn]] void raise_arguments() { rt_raise_kind(ek_syntax, kModule, kLineArguments); }

// The name after "$" matches the full name or the abbreviation.
int match_name(const ParserContext& c, std::string_view full, std::string_view abbreviation) {
  // The match starts behind the "$". The remaining length is unsigned, so a caller must first make
  // sure that the cursor is not at the end, or the subtraction would wrap around.
  return kvr_parser_match_keyword(full.data(), full.size(), abbreviation.data(), abbreviation.size(), c.cursor + 1,
                                  left(c) - 1);
}

// ---- arguments ----

bool always(const ParserContext&) { return true; }

// A variable reference, pushed as a reference, when it ends its argument (or, with
// any_end, wherever it ends); else an expression. False when neither fits; expression
// tells which it became.
bool compile_reference_or_expr(ParserContext& c, bool any_end, bool& expression) {
  // With any_end a reference is kept whatever follows it. In $BITFIND(x+1,1) x stays a reference,
  // the caller then meets "+" where "," or ")" must stand, and the call raises; in $BIT(x+1,1),
  // without any_end, x+1 becomes an expression.
  bool reference = false;
  const int n = kvr_parser_compile_reference_or_expr(c, any_end ? always : at_argument_end, reference);
  expression = !reference;
  return n > 0;
}

// Arguments up to ")"; the count, or -1 when they do not fit the row. expression_first
// tells that a bit function took its expression form; `starts` receives the line offset
// where each of the first kKeptStarts arguments' code begins.
int compile_arguments(ParserContext& c, const IntrinsicFunction& f, bool& expression_first, int32_t* starts) {
  // The cursor starts behind "(" and ends behind ")". On -1 cursor and tape stay where the failure
  // left them; compile_call restores them or raises.
  int count = 0;
  for (;;) {
    // Tested before an argument is compiled, so it is the comma after the last permitted argument
    // that fails the call: $LENGTH(a,b,c) gives up with count 2, before c is read.
    if (count == f.max_args) return -1;
    if (count < kKeptStarts) starts[count] = c.line.length;
    // The mask has eight bits, hence the limit on count. The shift binds tighter than "&": for
    // $DATA, 0b11 makes arguments 0 and 1 references, while 0b1 for $GET leaves its second
    // argument an expression.
    const bool reference = count < 8 && (f.references >> count & 1) != 0;
    if (count == 0 && (f.shape == ArgShape::bit_strict || f.shape == ArgShape::bit_fallback)) {
      if (!compile_reference_or_expr(c, f.shape == ArgShape::bit_strict, expression_first)) return -1;
    } else if (reference ? kvr_parser_compile_glvn(c, false) <= 0 : kvr_parser_compile_expr(c) <= 0) {
      return -1;
    }
    ++count;
    if (at(c, ')')) break;
    if (!at(c, ',')) return -1;
    ++c.cursor;
  }
  ++c.cursor;
  // Too many arguments were refused in the loop, so a count returned from here lies between
  // min_args and max_args, which compile_call relies on when it indexes codes.
  return count < f.min_args ? -1 : count;
}

// Positions of variables (by reference), expressions or nothing (107), up to ")".
int compile_listbuild(ParserContext& c) {
  int count = 0;
  for (;;) {
    // Counts positions, not values, so an empty one counts too: $LISTBUILD(a,,b) gives 3 with a
    // null push in the middle, and $LISTBUILD() gives 1 with a single null.
    ++count;
    if (at_argument_end(c)) {
      emit(c, op(Opcode::op_push_null));
    } else if (bool expression = false; !compile_reference_or_expr(c, false, expression)) {
      return -1;
    }
    if (!at(c, ',')) break;
    // Raised at the comma that would open position 256, since the count must still fit the byte
    // emitted after the opcode.
    if (count == kMaxCounted) rt_raise_kind(ek_syntax_index_limit, kModule, kLineListLimit);
    ++c.cursor;
  }
  if (!at(c, ')')) return -1;
  ++c.cursor;
  return count;
}

// A gap of width bytes at where, the code after it moved up.
void open_gap(OpLenta& tape, int32_t where, int32_t width) {
  // The room is checked before anything moves. Line offsets beyond `where` that a caller has saved
  // are too small by width afterwards, and the bytes of the gap hold old code until the caller
  // writes them.
  if (tape.length + width > static_cast<int32_t>(kOpLentaSize))
    rt_raise_kind(ek_maxobjcode, kModule, kLineSelectCode);
  std::memmove(tape.data + where + width, tape.data + where, static_cast<std::size_t>(tape.length - where));
  tape.length += width;
}

// A jump inserted at where over distance bytes (counted after the jump), in the narrow
// form when reach is below 256; its size.
int32_t insert_jump(OpLenta& tape, int32_t where, Opcode narrow, Opcode wide, int32_t reach, int32_t distance) {
  // reach picks the form and distance is what gets stored, low byte first in the wide form. The
  // narrow form has one byte for it, so a caller must pass a reach no smaller than the distance.
  const bool is_narrow = reach < 256;
  const int32_t width = is_narrow ? 2 : 3;
  open_gap(tape, where, width);
  tape.data[where] = kvr_op_byte(is_narrow ? narrow : wide);
  tape.data[where + 1] = static_cast<uint8_t>(distance);
  if (!is_narrow) tape.data[where + 2] = static_cast<uint8_t>(distance >> 8);
  return width;
}

// condition:value pairs up to ")", then none_true; each false condition skips to the
// next pair and each value jumps past none_true.
int compile_select(ParserContext& c, Code none_true) {
  // Conditions and values are first compiled one after the other with only their end offsets
  // noted, because the jump distances are not known until all the code behind them exists. The
  // jumps are inserted afterwards.
  struct Pair {
    int32_t condition_end;
    int32_t value_end;
  };
  Pair pairs[kMaxSelectPairs];
  int count = 0;
  for (;;) {
    if (count == kMaxSelectPairs) rt_raise_kind(ek_selectargs, kModule, kLineSelectArgs);
    if (kvr_parser_compile_expr(c) <= 0 || !at(c, ':')) return -1;
    pairs[count].condition_end = c.line.length;
    ++c.cursor;
    if (kvr_parser_compile_expr(c) <= 0) return -1;
    pairs[count++].value_end = c.line.length;
    if (!at(c, ',')) break;
    ++c.cursor;
  }
  if (!at(c, ')')) return -1;
  ++c.cursor;
  // Stands behind the last value, where a false last condition lands; it is reached only when no
  // condition was true.
  emit(c, none_true);
  OpLenta& tape = c.line;
  // From the last pair to the first: an insertion moves only the code behind it, so the offsets of
  // earlier pairs stay valid, and to_end already includes the jumps of later pairs. Jumps already
  // in place move whole with the code they span, and their relative distances still hold.
  for (int i = count - 1; i >= 0; --i) {
    const Pair p = pairs[i];
    const int32_t to_end = tape.length - p.value_end;
    // The value's jump goes in before the condition's, as its size is part of the distance the
    // condition has to skip.
    const int32_t jump = insert_jump(tape, p.value_end, Opcode::op_jump8, Opcode::op_jump16, to_end, to_end);
    // Skips the value and its jump. With one pair, condition_end 13, value_end 15 and a tape
    // length of 16, the value's jump takes 2 bytes with distance 1, the length becomes 18, the
    // reach is 5 and the distance 15 - 13 + 2 = 4, landing on none_true.
    insert_jump(tape, p.condition_end, Opcode::op_jump_false8, Opcode::op_jump_false16,
                tape.length - p.condition_end, p.value_end - p.condition_end + jump);
  }
  return count;
}

// Declared ahead because an operand in parentheses is a whole expression again, so the two
// functions call each other.
int compile_bitlogic_expr(ParserContext& c, int depth);

// A reference, "(" bit-logic expression ")", or "~" operand.
bool compile_bitlogic_operand(ParserContext& c, int depth) {
  // "~" and "(" each recurse one level deeper, so the depth is bounded here before the C stack
  // runs out. The outermost operand has depth 0, and depth 1001 raises.
  if (depth > kMaxExprNesting) rt_raise_kind(ek_stacklimit, kModule, kLineNesting);
  if (at(c, '~')) {
    ++c.cursor;
    // Takes one operand, not the rest of the expression: ~a&b emits a, not, b, and, which is
    // (~a)&b.
    if (!compile_bitlogic_operand(c, depth + 1)) return false;
    emit(c, ext(OpcodeExt::op_bitlogic_not));
    return true;
  }
  if (at(c, '(')) {
    ++c.cursor;
    if (compile_bitlogic_expr(c, depth + 1) <= 0 || !at(c, ')')) return false;
    ++c.cursor;
    return true;
  }
  // False leaves the cursor where it stopped; compile_bitlogic_expr, the caller at the bottom of
  // the recursion, puts it back.
  return kvr_parser_compile_glvn(c, false) > 0;
}

// Operands joined by "&" and "|" strictly from left to right.
int compile_bitlogic_expr(ParserContext& c, int depth) {
  const Mark m = mark(c);
  if (!compile_bitlogic_operand(c, depth)) return fail(c, m);
  while (left(c) != 0) {
    const char ch = *c.cursor;
    // A terminator ends the expression and is left for the caller to check. "~" is kept out of
    // this test, so a~b, with no operator between its operands, fails instead of ending after a.
    if (ch != '~' && kvr_char_is(static_cast<unsigned char>(ch), cc_terminator)) break;
    if (ch != '&' && ch != '|') return fail(c, m);
    ++c.cursor;
    if (!compile_bitlogic_operand(c, depth)) return fail(c, m);
    // Emitted as soon as the right operand is there, which gives the left-to-right order without
    // precedence: a|b&c becomes a, b, or, c, and, that is (a|b)&c.
    emit(c, ext(ch == '&' ? OpcodeExt::op_bitlogic_and : OpcodeExt::op_bitlogic_or));
  }
  return consumed(c, m);
}

// The cursor on "$", name_length characters of name, then "(".
int compile_call(ParserContext& c, const IntrinsicFunction& f, int name_length) {
  const Mark m = mark(c);
  // Past the "$", the name and the "(".
  c.cursor += name_length + 2;
  bool expression_first = false;
  int count = -1;
  // Filled by compile_arguments alone, and only for arguments that were present.
  // kvr_parser_fuse_order reads the second entry only when count is 2.
  int32_t starts[kKeptStarts];
  switch (f.shape) {
    case ArgShape::place:
      if (kvr_parser_compile_place(c) > 0 && at(c, ')')) {
        ++c.cursor;
        emit(c, f.codes[0]);
        count = 1;
      }
      break;
    case ArgShape::listbuild:
      count = compile_listbuild(c);
      break;
    case ArgShape::select:
      count = compile_select(c, f.codes[0]);
      break;
    case ArgShape::bitlogic:
      if (kvr_parser_compile_bitlogic(c) > 0 && at(c, ')')) {
        ++c.cursor;
        emit(c, f.codes[0]);
        count = 1;
      }
      break;
    default:
      count = compile_arguments(c, f, expression_first, starts);
      break;
  }
  if (count < 0) {
    // The one way a known name with "(" gives -1; it lets kvr_parser_compile_intrinsic go on with
    // its other attempts. For rows without quiet, arguments that do not fit end in the raise
    // below.
    if (f.quiet) return fail(c, m);
    raise_arguments();
  }
  switch (f.shape) {
    case ArgShape::counted:
    case ArgShape::listbuild:
      emit(c, f.codes[0]);
      // The count follows its opcode directly: $CHAR(65,66) is the two constants, op_char and the
      // byte 2.
      emit_byte(c, static_cast<uint8_t>(count));
      break;
    case ArgShape::values:
    case ArgShape::bit_fallback:
    case ArgShape::bit_strict: {
      // When this succeeds, the arguments' code has been written over with an instruction that
      // includes the $ORDER itself, so nothing more may be emitted. When it gives up, the code is
      // unchanged and the general opcode follows.
      if (f.codes[0].op == kvr_op_byte(Opcode::op_order1) && kvr_parser_fuse_order(c, starts, count)) break;
      // Copied because the next line may change it. $PIECE(s,d,3) has count 3 and min_args 2, so
      // slot 1, op_piece3.
      Code code = f.codes[count - f.min_args];
      // Only the opcode is exchanged; the null count for this number of arguments stays.
      // $BITCOUNT(x+1) thus emits x+1, one null, and op_bitcount in place of op_bitcount_plain.
      if (expression_first) code.op = f.expression_form.op;
      emit(c, code);
      break;
    }
    default:
      break;
  }
  return consumed(c, m);
}

// A known special variable of the standard part or of the "Z" part.
int compile_known_variable(ParserContext& c, bool z_part) {
  // Two characters are the least a variable takes, and the test also keeps the length in
  // match_name from wrapping.
  if (left(c) < 2 || !at(c, '$')) return -1;
  for (const SpecialVariable& v : kSpecialVariables) {
    // The two parts are tried at different moments, so that "Z" names followed by "(" can be taken
    // as functions in between.
    if ((v.name[0] == 'Z') != z_part) continue;
    const int n = match_name(c, v.name, v.abbreviation);
    if (n <= 0) continue;
    emit(c, v.code);
    c.cursor += n + 1;
    return n + 1;
  }
  return -1;
}

// The length of the M name after "$" when it starts with "Z", else 0.
std::size_t z_name_length(const ParserContext& c) {
  // The length test comes first, so cursor[1] is read only when it exists. The result leaves out
  // the "$".
  if (left(c) < 2 || !at(c, '$') || (c.cursor[1] != 'Z' && c.cursor[1] != 'z')) return 0;
  return kvr_parser_name_length(left(c) - 1, c.cursor + 1).count;
}

}  // namespace

// The order decides between names that are spelled alike. Functions need a "(" and come before
// variables: $T( is $TEXT and plain $T is $TEST. Likewise $ZNAME(1) reaches the "Z" function
// attempt before the variable $ZNAME could take the name and leave "(1)" over.
int kvr_parser_compile_intrinsic(ParserContext& context) {
  for (auto* compile : {kvr_parser_compile_function, kvr_parser_compile_svn, kvr_parser_compile_zfunction,
                        kvr_parser_compile_zsvn}) {
    const int n = compile(context);
    if (n >= 0) return n;
  }
  return -1;
}

int kvr_parser_compile_function(ParserContext& context) {
  if (left(context) < 4 || !at(context, '$')) return -1;
  for (const IntrinsicFunction& f : kFunctions) {
    const int n = match_name(context, f.name, f.abbreviation);
    // A name without "(" moves on to the next row. Once name and "(" match, that row's outcome is
    // final, and no later row is tried.
    if (n > 0 && at(context, '(', static_cast<std::size_t>(n) + 1)) return compile_call(context, f, n);
  }
  return -1;
}

int kvr_parser_compile_svn(ParserContext& context) { return compile_known_variable(context, false); }

int kvr_parser_compile_zfunction(ParserContext& context) {
  const std::size_t n = z_name_length(context);
  if (n == 0 || !at(context, '(', n + 1)) return -1;
  const Mark m = mark(context);
  // The name goes on the tape as a literal, then op_zfunc_args, the arguments and
  // op_extrinsic_args; the name is not checked against any table here.
  emit_literal(context, context.cursor + 1, n);
  emit(context, ext(OpcodeExt::op_zfunc_args));
  // Stops on the "(", since kvr_parser_compile_actuals reads the list with its parentheses. From
  // here on a bad list raises instead of letting another attempt run.
  context.cursor += n + 1;
  if (kvr_parser_compile_actuals(context) <= 0) raise_arguments();
  emit(context, op(Opcode::op_extrinsic_args));
  return consumed(context, m);
}

int kvr_parser_compile_zsvn(ParserContext& context) {
  // A failed lookup has emitted nothing and not moved the cursor, so the general form below can
  // start without restoring.
  const int known = compile_known_variable(context, true);
  if (known > 0) return known;
  const std::size_t n = z_name_length(context);
  if (n == 0) return -1;
  emit_literal(context, context.cursor + 1, n);
  emit(context, ext(OpcodeExt::op_zfunc));
  emit(context, op(Opcode::op_extrinsic));
  context.cursor += n + 1;
  return static_cast<int>(n) + 1;
}

// Starts the nesting count at 0 for the whole expression.
int kvr_parser_compile_bitlogic(ParserContext& context) { return compile_bitlogic_expr(context, 0); }

// Only looks: neither cursor nor tape changes. name must be the full name as the table has it; the
// text at the cursor may use the abbreviation. The result counts the "$", so $H for HOROLOG gives
// 2.
int kvr_parser_match_svn_name(const ParserContext& context, std::string_view name) {
  if (left(context) < 2 || !at(context, '$')) return -1;
  for (const SpecialVariable& v : kSpecialVariables) {
    if (v.name != name) continue;
    const int n = match_name(context, v.name, v.abbreviation);
    return n > 0 ? n + 1 : -1;
  }
  return -1;
}

// As kvr_parser_match_svn_name, but "(" must follow and is counted too: $L( for LENGTH gives 3.
int kvr_parser_match_function_name(const ParserContext& context, std::string_view name) {
  if (left(context) < 2 || !at(context, '$')) return -1;
  for (const IntrinsicFunction& f : kFunctions) {
    if (f.name != name) continue;
    const int n = match_name(context, f.name, f.abbreviation);
    return n > 0 && at(context, '(', static_cast<std::size_t>(n) + 1) ? n + 2 : -1;
  }
  return -1;
}

namespace {

// Built by appending: GCC 12 at -O3 reports a false overlap for "$" + std::string.
std::string with_dollar(std::string_view name) {
  std::string spelling(1, '$');
  spelling.append(name);
  return spelling;
}

}  // namespace

std::string kvr_parser_intrinsic_spelling(int main, int extended) {
  // Builds the same 16-bit form the tables hold, so that a main opcode and an extended one with
  // equal low bytes stay apart: extended 5 looks for 0x105, main 5 for 0x005.
  const uint16_t wanted = extended >= 0 ? uint16_t(kExtended | extended) : uint16_t(main);
  // Unused slots of codes and an empty expression_form have op 0; without the first test a main
  // opcode of 0 would match the first such slot.
  const auto is_wanted = [wanted](const Code& code) { return code.op != 0 && code.op == wanted; };
  for (const IntrinsicFunction& f : kFunctions) {
    bool found = is_wanted(f.expression_form);
    for (const Code& code : f.codes) found = found || is_wanted(code);
    if (found) return with_dollar(f.name);
  }
  // Functions are searched first, and the first row found wins: op_reference stands in two rows
  // and is spelled $REFERENCE, not $ZREFERENCE. An opcode in neither table gives an empty string.
  for (const SpecialVariable& v : kSpecialVariables)
    if (is_wanted(v.code)) return with_dollar(v.name);
  return {};
}

}  // namespace kovra
