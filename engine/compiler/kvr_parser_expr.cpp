#include "engine/compiler/kvr_parser_expr.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/core/kvr_parser_chars.h"
#include "engine/compiler/kvr_parser_entryref.h"
#include "engine/compiler/kvr_parser_fuse.h"
#include "engine/compiler/kvr_parser_intrinsic.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/compiler/rt_pattern.h"
#include "engine/core/kvr_opcodes.h"
#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_wait_checks.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_parser_utils";
constexpr const char* kExprModule = "kvr_parser";
constexpr int kNestingLine = 1;

ParserMark mark(const ParserContext& c) { return kvr_parser_mark(c); }

int fail(ParserContext& c, const ParserMark& m) {
  kvr_parser_restore(c, m);
  return -1;
}

int consumed(const ParserContext& c, const ParserMark& m) { return kvr_parser_consumed(c, m); }

std::size_t left(const ParserContext& c) { return kvr_parser_remaining(c); }

bool at(const ParserContext& c, char ch, std::size_t offset = 0) {
  return left(c) > offset && c.cursor[offset] == ch;
}

bool at(const ParserContext& c, std::string_view text) {
  return left(c) >= text.size() && std::memcmp(c.cursor, text.data(), text.size()) == 0;
}

bool is_digit(char ch) { return kvr_char_is(static_cast<unsigned char>(ch), cc_digit); }

void emit(ParserContext& c, Opcode op) { rt_op_lenta_put_byte(c.line, kvr_op_byte(op)); }

void emit_ext(ParserContext& c, OpcodeExt op) {
  emit(c, Opcode::op_prefix);
  rt_op_lenta_put_byte(c.line, static_cast<uint8_t>(op));
}

// Counts atom nesting; unwinding by an M error undoes it too.
class Nesting {
 public:
  Nesting() {
    if (++depth_ > kMaxExprNesting) {
      --depth_;
      rt_raise_kind(ek_stacklimit, kExprModule, kNestingLine);
    }
  }
  ~Nesting() { --depth_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

 private:
  static inline int depth_ = 0;
};

// ---- subscripts ----

// Source lines of the errors of one kind of subscript list.
struct SubscriptLines {
  int malformed;
  int unclosed;
  int too_many;
};
constexpr SubscriptLines kLocalLines{807, 824, 830};
constexpr SubscriptLines kGlobalLines{910, 926, 932};
constexpr SubscriptLines kSsvnLines{988, 1004, 1010};

// At "(": the subscripts, ")", then the opcode with their count. Where the last subscript's
// code begins is kept in the context, for the instructions fused from a reference.
void compile_subscripts(ParserContext& c, Opcode op, const SubscriptLines& lines) {
  ++c.cursor;
  int count = 0;
  int32_t last;
  for (;;) {
    last = c.line.length;
    if (kvr_parser_compile_expr(c) <= 0) rt_raise_kind(ek_syntax, kModule, lines.malformed);
    ++count;
    if (!at(c, ',')) break;
    ++c.cursor;
  }
  if (count > kMaxSourceSubscripts)
    rt_raise_kind_text(ek_syntax_index_limit, lines.too_many, kModule, kvr_parser_syntax_word(sw_max_index),
                       kvr_parser_whole_line(c));
  if (!at(c, ')')) kvr_parser_raise_syntax(sw_close_paren_expected, kModule, lines.unclosed, kvr_parser_whole_line(c));
  ++c.cursor;
  emit(c, op);
  rt_op_lenta_put_byte(c.line, static_cast<uint8_t>(count));
  c.last_subscript = last;
}

std::size_t name_at_cursor(const ParserContext& c) { return kvr_parser_name_length(left(c), c.cursor).count; }

// ---- binary operators ----

// An operator's opcode; with kExtended set, op_prefix and the low byte.
constexpr uint16_t kExtended = 0x100;
constexpr uint16_t kNoForm = 0xFFFF;
constexpr uint16_t ext(OpcodeExt op) { return kExtended | static_cast<uint16_t>(op); }
constexpr uint16_t plain(Opcode op) { return kvr_op_byte(op); }

void emit_operator(ParserContext& c, uint16_t code) {
  if (code & kExtended) {
    emit_ext(c, static_cast<OpcodeExt>(code & 0xFF));
  } else {
    rt_op_lenta_put_byte(c.line, static_cast<uint8_t>(code));
  }
}

// An arithmetic operator whose right side compiled to one int32 constant takes the
// constant as its own operand, in place of the push.
void emit_arithmetic(ParserContext& c, uint16_t code, const ParserMark& right) {
  const Opcode fused = kvr_opcode_with_int32(static_cast<Opcode>(code));
  int32_t constant;
  if (fused == Opcode::op_nop || !kvr_parser_lone_int32(c, right, &constant)) return emit_operator(c, code);
  kvr_parser_restore_line(c, right.line);
  rt_op_lenta_put_byte(c.line, kvr_op_byte(fused));
  rt_op_lenta_put_dword(c.line, static_cast<uint32_t>(constant));
}

// A comparison with the empty string for its right side takes it as its own: op_equal_empty
// and op_not_equal_empty in place of the push and the operator, and with a lone local for
// its left side (compiled from `left_side` on) the read as well.
void emit_relational(ParserContext& c, uint16_t code, const ParserMark& left_side, const ParserMark& right) {
  const Opcode fused = code & kExtended ? Opcode::op_nop : kvr_opcode_with_empty(static_cast<Opcode>(code));
  const Value* constant = fused == Opcode::op_nop ? nullptr : kvr_parser_lone_constant(c, right);
  if (constant == nullptr || !rt_var_is_string(constant) || rt_var_string_length(constant) != 0)
    return emit_operator(c, code);
  kvr_parser_restore_line(c, right.line);
  emit(c, fused);
  kvr_parser_fuse_local_empty(c, left_side.line.length, fused);
}

enum class OperatorForm { ordinary, short_circuit, pattern };

struct Operator {
  std::string_view text;
  OperatorForm form;
  uint16_t code;     // short-circuit: the 8-bit jump; the 16-bit one follows it
  uint16_t negated;  // with "'" in front, or kNoForm
};

constexpr Operator kArithmetic[] = {
    {"**", OperatorForm::ordinary, plain(Opcode::op_power), kNoForm},
    {"_", OperatorForm::ordinary, plain(Opcode::op_concat), kNoForm},
    {"+", OperatorForm::ordinary, plain(Opcode::op_add), kNoForm},
    {"-", OperatorForm::ordinary, plain(Opcode::op_subtract), kNoForm},
    {"*", OperatorForm::ordinary, plain(Opcode::op_multiply), kNoForm},
    {"/", OperatorForm::ordinary, plain(Opcode::op_divide), kNoForm},
    {"#", OperatorForm::ordinary, plain(Opcode::op_modulo), kNoForm},
    {"\\", OperatorForm::ordinary, plain(Opcode::op_int_divide), kNoForm},
};

// Longer spellings first, so that "]]=" is not read as "]".
constexpr Operator kRelational[] = {
    {"]]=", OperatorForm::ordinary, ext(OpcodeExt::op_sorts_after_or_equal),
     ext(OpcodeExt::op_not_sorts_after_or_equal)},
    {"]]", OperatorForm::ordinary, plain(Opcode::op_sorts_after), plain(Opcode::op_not_sorts_after)},
    {"]=", OperatorForm::ordinary, ext(OpcodeExt::op_follows_or_equal), ext(OpcodeExt::op_not_follows_or_equal)},
    {"]", OperatorForm::ordinary, plain(Opcode::op_follows), plain(Opcode::op_not_follows)},
    {"!!", OperatorForm::ordinary, ext(OpcodeExt::op_xor), ext(OpcodeExt::op_not_xor)},
    {"!", OperatorForm::ordinary, plain(Opcode::op_or), plain(Opcode::op_not_or)},
    {"&&", OperatorForm::short_circuit, plain(Opcode::op_and_then8), plain(Opcode::op_not_and_then8)},
    {"&", OperatorForm::ordinary, plain(Opcode::op_and), plain(Opcode::op_not_and)},
    {"||", OperatorForm::short_circuit, plain(Opcode::op_or_else8), plain(Opcode::op_not_or_else8)},
    {"<=", OperatorForm::ordinary, plain(Opcode::op_not_greater), kNoForm},
    {">=", OperatorForm::ordinary, plain(Opcode::op_not_less), kNoForm},
    {"<", OperatorForm::ordinary, plain(Opcode::op_less), plain(Opcode::op_not_less)},
    {">", OperatorForm::ordinary, plain(Opcode::op_greater), plain(Opcode::op_not_greater)},
    {"=", OperatorForm::ordinary, plain(Opcode::op_equal), plain(Opcode::op_not_equal)},
    {"[", OperatorForm::ordinary, plain(Opcode::op_contains), plain(Opcode::op_not_contains)},
    {"?", OperatorForm::pattern, plain(Opcode::op_match), plain(Opcode::op_not_match)},
};

// The right-hand atom, moved up to make room for the jump over it in front; then the
// trailing byte the jump also skips.
bool compile_short_circuit(ParserContext& c, uint8_t jump8, bool negated) {
  OpLenta& tape = c.line;
  const int32_t start = tape.length;
  if (kvr_parser_compile_expratom(c) <= 0) return false;
  const int32_t right = tape.length - start;
  const bool narrow = right <= 254;
  const int32_t width = narrow ? 2 : 3;
  for (int32_t i = 0; i < width; ++i) rt_op_lenta_put_byte(tape, 0);
  std::memmove(tape.data + start + width, tape.data + start, static_cast<std::size_t>(right));
  const uint32_t distance = static_cast<uint32_t>(right) + 1;
  tape.data[start] = narrow ? jump8 : static_cast<uint8_t>(jump8 + 1);
  tape.data[start + 1] = static_cast<uint8_t>(distance);
  if (!narrow) tape.data[start + 2] = static_cast<uint8_t>(distance >> 8);
  emit(c, negated ? Opcode::op_not : Opcode::op_nop);
  return true;
}

// ---- literals ----

// Length of an unsigned numeric literal, 0 when none starts here.
std::size_t number_literal_length(const char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n && is_digit(s[i])) ++i;
  if (i + 1 < n && s[i] == '.' && is_digit(s[i + 1])) {
    i += 2;
    while (i < n && is_digit(s[i])) ++i;
  }
  if (i == 0) return 0;
  if (i < n && (s[i] == 'E' || s[i] == 'e')) {
    std::size_t j = i + 1;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < n && is_digit(s[j])) {
      while (j < n && is_digit(s[j])) ++j;
      i = j;
    }
  }
  return i;
}

// The same number in the smallest typed kind that holds it exactly.
const Value* smallest(const Value* v) {
  if (rt_var_kind(v) == vk_double) {
    const double x = rt_var_double(v);
    // 2^63 itself does not fit an int64.
    if (x != std::trunc(x) || x < -9223372036854775808.0 || x >= 9223372036854775808.0) return v;
    v = rt_var_push_int64(static_cast<int64_t>(x));
  }
  const int64_t i = rt_var_integer(v);
  if (i >= INT32_MIN && i <= INT32_MAX) return rt_var_push_int(static_cast<int32_t>(i));
  return rt_var_push_int64(i);
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// ---- primaries ----

int compile_unary(ParserContext& c, Opcode op) {
  const ParserMark m = mark(c);
  ++c.cursor;
  if (kvr_parser_compile_expratom(c) <= 0) return fail(c, m);
  emit(c, op);
  return consumed(c, m);
}

int compile_parenthesised(ParserContext& c) {
  const ParserMark m = mark(c);
  ++c.cursor;
  if (kvr_parser_compile_expr(c) <= 0 || !at(c, ')')) return fail(c, m);
  ++c.cursor;
  return consumed(c, m);
}

int dispatch_primary(ParserContext& c) {
  const char ch = *c.cursor;
  switch (ch) {
    case '"':
      return kvr_parser_compile_string(c, false);
    case '\'':
      return compile_unary(c, Opcode::op_not);
    case '+':
      return compile_unary(c, Opcode::op_plus);
    case '-':
      return compile_unary(c, Opcode::op_negate);
    case '#':
      return kvr_parser_compile_hex_literal(c);
    case '$':
      return at(c, '$', 1) ? kvr_parser_compile_extrinsic(c) : kvr_parser_compile_intrinsic(c);
    case '(':
      return compile_parenthesised(c);
    default:
      return kvr_parser_compile_number(c);
  }
}

// ---- references ----

bool is_ssvn_name(const char* name, std::size_t n) {
  static constexpr std::string_view kNames[] = {"LOCK", "DEVICE", "GLOBAL", "JOB", "ROUTINE", "ZSYSTEM",
                                                "L",    "D",      "G",      "J",   "R",       "ZS"};
  for (std::string_view known : kNames) {
    if (kvr_parser_match_keyword(known.data(), known.size(), nullptr, 0, name, n) > 0) return true;
  }
  return false;
}

// What the base of @base@(subscripts) turned out to be.
enum class BaseForm { none, value, reference };

// A local (an unsubscripted one pushes its value) or a global reference, else a primary.
BaseForm compile_indirect_base(ParserContext& c) {
  const std::size_t n = name_at_cursor(c);
  if (n != 0) {
    const char* name = c.cursor;
    kvr_parser_compile_lvn(c, true);
    return c.cursor == name + n ? BaseForm::value : BaseForm::reference;
  }
  if (kvr_parser_compile_gvn(c, true) > 0) return BaseForm::reference;
  return kvr_parser_compile_primary(c) > 0 ? BaseForm::value : BaseForm::none;
}

// The cursor on "@": @base@(subscripts), whose subscripts are added to the reference
// the base names, else @atom, whose value names the reference at run time. The base is
// compiled once: with no "@(" after it, a reference (its value fetched) or a value is
// already the atom; where no base starts, only "@" and "^$" may still start an atom.
int compile_indirection(ParserContext& c) {
  if (!at(c, '@')) return -1;
  const ParserMark m = mark(c);
  const bool base_fits = left(c) >= 4;
  ++c.cursor;
  if (base_fits) {
    const BaseForm form = compile_indirect_base(c);
    if (form != BaseForm::none && at(c, "@(")) {
      emit(c, Opcode::op_name_indirect);
      ++c.cursor;
      compile_subscripts(c, Opcode::op_add_subscripts, kLocalLines);
      return consumed(c, m);
    }
    switch (form) {
      case BaseForm::reference:
        emit(c, Opcode::op_fetch);
        [[fallthrough]];
      case BaseForm::value:
        emit(c, Opcode::op_name_indirect);
        return consumed(c, m);
      case BaseForm::none:
        if (!at(c, '@') && !at(c, "^$")) return fail(c, m);
        break;
    }
  }
  if (kvr_parser_compile_expratom(c) <= 0) return fail(c, m);
  emit(c, Opcode::op_name_indirect);
  return consumed(c, m);
}

// ^|expr| or ^[atom], the cursor after "^"; raises on a bad environment.
void compile_environment(ParserContext& c) {
  const char close = *c.cursor == '|' ? '|' : ']';
  ++c.cursor;
  const int n = close == '|' ? kvr_parser_compile_expr(c) : kvr_parser_compile_expratom(c);
  if (n <= 0) kvr_parser_raise_syntax(sw_database_name, kModule, 947, kvr_parser_whole_line(c));
  if (!at(c, close)) kvr_parser_raise_syntax(sw_database_name, kModule, 953, kvr_parser_whole_line(c));
  ++c.cursor;
}

// ---- atoms and operators ----

// Atoms compiled between two looks at freeze and terminate requests and Ctrl-C, so that
// the compile of a long line (or of many) can be stopped.
constexpr int kAtomsPerCheck = 4096;

void count_atom() {
  static int atoms = 0;
  if (++atoms < kAtomsPerCheck) return;
  atoms = 0;
  db_wait_checks();
}

// An atom: a variable reference (its value fetched), else a primary. Without
// `reference` the caller knows that no reference starts here: only a primary is tried.
int compile_atom(ParserContext& c, bool reference) {
  if (left(c) == 0) return -1;
  count_atom();
  const Nesting nesting;
  const ParserMark m = mark(c);
  if (reference && kvr_parser_compile_glvn(c, true) > 0) {
    // An unsubscripted local has pushed its value already.
    if (kvr_parser_lone_name(c, m, kTripleLocalValue).empty()) emit(c, Opcode::op_fetch);
    return consumed(c, m);
  }
  return kvr_parser_compile_primary(c);
}

// The binary operators after an expression's first atom, which began at m.
int compile_operators(ParserContext& c, const ParserMark& m) {
  while (left(c) != 0) {
    const auto ch = static_cast<unsigned char>(*c.cursor);
    if (kvr_char_is(ch, cc_terminator)) break;
    // A single "|" closes an environment.
    if (ch == '|' && left(c) >= 2 && c.cursor[1] != '|') break;
    if (kvr_parser_compile_binop(c, m) <= 0) return fail(c, m);
  }
  return consumed(c, m);
}

}  // namespace

// ---- expressions ----

int kvr_parser_compile_expr(ParserContext& context) {
  const ParserMark m = mark(context);
  if (compile_atom(context, true) <= 0) return fail(context, m);
  return compile_operators(context, m);
}

int kvr_parser_compile_expratom(ParserContext& context) { return compile_atom(context, true); }

int kvr_parser_compile_reference_or_expr(ParserContext& context, bool (*keep)(const ParserContext&),
                                         bool& reference) {
  const ParserMark m = mark(context);
  const std::size_t name = name_at_cursor(context);
  reference = kvr_parser_compile_glvn(context, false) > 0;
  if (reference && keep(context)) return consumed(context, m);
  if (!reference) {
    // Where no reference starts, the expression's first atom is none either.
    if (compile_atom(context, false) <= 0) return fail(context, m);
  } else if (consumed(context, m) == static_cast<int>(name)) {
    // An unsubscripted local is compiled again: as an atom it pushes its value.
    kvr_parser_restore(context, m);
    compile_atom(context, true);
  } else {
    emit(context, Opcode::op_fetch);
  }
  reference = false;
  return compile_operators(context, m);
}

int kvr_parser_compile_primary(ParserContext& context) {
  if (left(context) == 0) return -1;
  const ParserMark m = mark(context);
  return dispatch_primary(context) > 0 ? consumed(context, m) : fail(context, m);
}

int kvr_parser_compile_binop(ParserContext& context, const ParserMark& left_side) {
  if (left(context) < 2) return -1;
  const ParserMark m = mark(context);
  for (const Operator& op : kArithmetic) {
    if (!at(context, op.text)) continue;
    context.cursor += op.text.size();
    const ParserMark right = mark(context);
    if (kvr_parser_compile_expratom(context) <= 0) return fail(context, m);
    emit_arithmetic(context, op.code, right);
    return consumed(context, m);
  }
  const bool negated = at(context, '\'');
  if (negated) ++context.cursor;
  for (const Operator& op : kRelational) {
    if (!at(context, op.text)) continue;
    const uint16_t code = negated ? op.negated : op.code;
    if (code == kNoForm) return fail(context, m);
    context.cursor += op.text.size();
    const ParserMark right = mark(context);
    switch (op.form) {
      case OperatorForm::ordinary:
        if (kvr_parser_compile_expratom(context) <= 0) return fail(context, m);
        emit_relational(context, code, left_side, right);
        return consumed(context, m);
      case OperatorForm::short_circuit:
        if (!compile_short_circuit(context, static_cast<uint8_t>(code), negated)) return fail(context, m);
        return consumed(context, m);
      case OperatorForm::pattern:
        if (rt_pattern_to_regex(context) <= 0) return fail(context, m);
        break;
    }
    emit_operator(context, code);
    return consumed(context, m);
  }
  return fail(context, m);
}

// ---- references ----

int kvr_parser_compile_glvn(ParserContext& context, bool read) {
  if (at(context, '@')) return compile_indirection(context);
  int n = kvr_parser_compile_lvn(context, read);
  if (n <= 0) n = kvr_parser_compile_gvn(context, true);
  if (n <= 0) n = kvr_parser_compile_ssvn(context);
  return n;
}

int kvr_parser_compile_lvn_or_indirect(ParserContext& context, bool read) {
  const int n = kvr_parser_compile_lvn(context, read);
  return n > 0 ? n : compile_indirection(context);
}

int kvr_parser_compile_lvn(ParserContext& context, bool read) {
  const std::size_t n = name_at_cursor(context);
  if (n == 0) return -1;
  const ParserMark m = mark(context);
  const char* name = context.cursor;
  context.cursor += n;
  if (left(context) >= 3 && at(context, '(')) {
    kvr_parser_emit_literal(name, n, kTripleLocalRef, context);
    compile_subscripts(context, Opcode::op_set_subscripts, kLocalLines);
  } else {
    kvr_parser_emit_literal(name, n, read ? kTripleLocalValue : kTripleLocalRef, context);
  }
  return consumed(context, m);
}

int kvr_parser_compile_gvn(ParserContext& context, bool naked_allowed) {
  if (!at(context, '^') || at(context, '$', 1)) return -1;
  const ParserMark m = mark(context);
  ++context.cursor;
  if (at(context, '(')) {
    if (!naked_allowed) return fail(context, m);
    emit(context, Opcode::op_naked_ref);
    compile_subscripts(context, Opcode::op_set_subscripts, kGlobalLines);
    return consumed(context, m);
  }
  const bool environment = at(context, '|') || at(context, '[');
  if (environment) compile_environment(context);
  const std::size_t n = name_at_cursor(context);
  if (n == 0) kvr_parser_raise_syntax(sw_name, kModule, environment ? 1018 : 941, kvr_parser_whole_line(context));
  kvr_parser_emit_literal(context.cursor, n, environment ? kTripleGlobalEnv : kTripleGlobal, context);
  context.cursor += n;
  if (at(context, '(')) compile_subscripts(context, Opcode::op_set_subscripts, kGlobalLines);
  return consumed(context, m);
}

int kvr_parser_compile_ssvn(ParserContext& context) {
  if (left(context) <= 5 || !at(context, "^$")) return -1;
  const ParserMark m = mark(context);
  context.cursor += 2;
  const std::size_t n = name_at_cursor(context);
  if (n == 0 || !at(context, '(', n)) return fail(context, m);
  const bool known = is_ssvn_name(context.cursor, n);
  if (known) kvr_parser_emit_literal(context.cursor, n, kTripleSsvn, context);
  context.cursor += n;
  compile_subscripts(context, Opcode::op_set_subscripts, kSsvnLines);
  if (!known) {
    // An unknown name raises at run time; its subscripts are never evaluated.
    kvr_parser_restore_line(context, m.line);
    emit_ext(context, OpcodeExt::op_ssvn_name_error);
  }
  return consumed(context, m);
}

// ---- literals ----

int kvr_parser_compile_string(ParserContext& context, bool scan_only) {
  if (!at(context, '"')) return -1;
  const char* end = context.cursor + left(context);
  const char* p = context.cursor + 1;
  std::string text;
  for (;;) {
    if (p == end) return -1;
    if (*p == '"') {
      if (p + 1 == end || p[1] != '"') break;
      ++p;  // two quotes stand for one
    }
    if (!scan_only) text.push_back(*p);
    ++p;
  }
  ++p;
  if (!scan_only) kvr_parser_emit_literal(text.data(), text.size(), kTripleLiteral, context);
  const int n = static_cast<int>(p - context.cursor);
  context.cursor = p;
  return n;
}

int kvr_parser_compile_number(ParserContext& context) {
  const std::size_t n = number_literal_length(context.cursor, left(context));
  if (n == 0) return -1;
  const StringStackMark stack_mark;
  const Value* number = nullptr;
  rt_var_parse_number(context.cursor, n, &number, nm_numeric);
  kvr_parser_emit_constant(context, smallest(number));
  context.cursor += n;
  return static_cast<int>(n);
}

int kvr_parser_compile_hex_literal(ParserContext& context) {
  if (!at(context, '#')) return -1;
  const std::size_t room = left(context);
  uint64_t bits = 0;
  std::size_t n = 1;
  for (int d; n < room && (d = hex_digit(context.cursor[n])) >= 0; ++n) bits = bits << 4 | static_cast<uint64_t>(d);
  if (n == 1) return -1;
  const StringStackMark stack_mark;
  const auto x = static_cast<int64_t>(bits);
  const bool fits = x >= INT32_MIN && x <= INT32_MAX;
  kvr_parser_emit_constant(context, fits ? rt_var_push_int(static_cast<int32_t>(x)) : rt_var_push_int64(x));
  context.cursor += n;
  return static_cast<int>(n);
}

std::size_t kvr_parser_scan_integer(const char* text, std::size_t length, int64_t* value) {
  std::size_t n = 0;
  int64_t x = 0;
  for (; n < length && is_digit(text[n]); ++n) {
    if (__builtin_mul_overflow(x, 10, &x) || __builtin_add_overflow(x, text[n] - '0', &x)) x = INT64_MAX;
  }
  *value = x;
  return n;
}

}  // namespace kovra
