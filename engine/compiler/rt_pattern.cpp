#include "engine/compiler/rt_pattern.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/kvr_parser_chars.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/kvr_opcodes.h"
#include "engine/storage/shared/rt_pattern_tables.h"

namespace kovra {

namespace {

constexpr int kAbsent = -1;
constexpr int kOutOfRange = -2;
// Alternations nested deeper than this do not parse, which bounds the recursion.
constexpr int kMaxAlternationNesting = 100;

struct RepeatCount {
  int lower;  // kAbsent, kOutOfRange or the bound
  int upper;
  bool point;
};

// Where a translation writes; null in check mode.
using Out = std::string*;

bool at(const ParserContext& c, char ch) { return kvr_parser_remaining(c) != 0 && *c.cursor == ch; }

int read_bound(ParserContext& c) {
  int64_t value = 0;
  const std::size_t n = kvr_parser_scan_integer(c.cursor, kvr_parser_remaining(c), &value);
  if (n == 0) return kAbsent;
  c.cursor += n;
  return value > kMaxPatternRepeat ? kOutOfRange : static_cast<int>(value);
}

// n, n.m, .m, n. or "."; false when there is none.
bool rt_pattern_repeat_count(ParserContext& c, RepeatCount& count) {
  count.lower = read_bound(c);
  count.point = at(c, '.');
  count.upper = kAbsent;
  if (count.point) {
    ++c.cursor;
    count.upper = read_bound(c);
  }
  return count.lower != kAbsent || count.point;
}

// {n}, {n,}, {0,m} or {n,m}.
void put_quantifier(std::string& out, const RepeatCount& count) {
  const int lower = count.lower == kAbsent ? 0 : count.lower;
  out += '{';
  out += std::to_string(lower);
  if (count.point) {
    out += ',';
    if (count.upper != kAbsent) out += std::to_string(count.upper);
  }
  out += '}';
}

// A code's class inside a bracket class, plain and negated; E has no negation.
const char* code_class(char code, bool negated) {
  switch (code | 0x20) {
    case 'a': return negated ? "[:^alpha:]" : "[:alpha:]";
    case 'c': return negated ? "[:^cntrl:]" : "[:cntrl:]";
    case 'e': return "[:print:][:cntrl:]";
    case 'l': return negated ? "[:^lower:]" : "[:lower:]";
    case 'n': return negated ? "\\D" : "\\d";
    case 'p': return negated ? "[:^punct:]" : "[:punct:]";
    default: return negated ? "[:^upper:]" : "[:upper:]";
  }
}

bool is_code(char ch) { return ch != '\0' && std::strchr("ACELNPUacelnpu", ch) != nullptr; }

// Pattern codes, each optionally negated; a negated E is malformed. A quote that no
// code follows ends the run, leaving it to the operator after the pattern.
int rt_pattern_codes(ParserContext& c, Out out) {
  const char* p = c.cursor;
  const char* end = p + kvr_parser_remaining(c);
  std::string classes;
  int codes = 0;
  while (p != end) {
    const bool negated = *p == '\'' && end - p >= 2 && is_code(p[1]);
    if (negated) {
      if (p[1] == 'E' || p[1] == 'e') return -1;
      ++p;
    } else if (!is_code(*p)) {
      break;
    }
    if (out != nullptr) classes += code_class(*p, negated);
    ++p;
    ++codes;
  }
  if (codes == 0) return -1;
  if (out != nullptr) *out += "[" + classes + "]";
  const int n = static_cast<int>(p - c.cursor);
  c.cursor = p;
  return n;
}

// A string literal; translated, its bytes as a group.
int pattern_literal(ParserContext& c, Out out) {
  const char* start = c.cursor;
  const int n = kvr_parser_compile_string(c, true);
  if (n <= 0 || out == nullptr) return n;
  static constexpr char kHex[] = "0123456789ABCDEF";
  *out += '(';
  for (const char* p = start + 1; p < c.cursor - 1; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b == '"') ++p;  // two quotes stand for one
    if (rt_pattern_is_punct(b)) {
      *out += '\\';
      *out += char(b);
    } else if (b < ' ' || b > 0x7F) {
      *out += "\\x";
      *out += kHex[b >> 4];
      *out += kHex[b & 15];
    } else {
      *out += char(b);
    }
  }
  *out += ')';
  return n;
}

int atom(ParserContext& c, Out out, int nesting);

// Atoms while they parse; -1 when none does.
int atoms(ParserContext& c, Out out, int nesting) {
  const char* start = c.cursor;
  while (atom(c, out, nesting) > 0) {
  }
  return c.cursor == start ? -1 : static_cast<int>(c.cursor - start);
}

// "(" one or more atom sequences separated by "," ")"; translated, a group of
// alternatives.
int rt_pattern_alternation(ParserContext& c, Out out, int nesting) {
  if (!at(c, '(') || nesting >= kMaxAlternationNesting) return -1;
  const char* start = c.cursor;
  ++c.cursor;
  if (out != nullptr) *out += '(';
  int alternatives = 0;
  for (;;) {
    if (atoms(c, out, nesting + 1) <= 0) break;
    ++alternatives;
    if (at(c, ',')) {
      ++c.cursor;
      if (out != nullptr) *out += '|';
      continue;
    }
    if (at(c, ')')) {
      ++c.cursor;
      if (out != nullptr) *out += ')';
      return static_cast<int>(c.cursor - start);
    }
    break;
  }
  c.cursor = start;
  return -1;
}

// A repeat count within 0 to 32767, then codes, a string literal or an alternation.
int atom(ParserContext& c, Out out, int nesting) {
  const char* start = c.cursor;
  const std::size_t written = out != nullptr ? out->size() : 0;
  RepeatCount count{};
  if (rt_pattern_repeat_count(c, count) && count.lower != kOutOfRange && count.upper != kOutOfRange &&
      (rt_pattern_codes(c, out) > 0 || pattern_literal(c, out) > 0 || rt_pattern_alternation(c, out, nesting) > 0)) {
    if (out != nullptr) put_quantifier(*out, count);
    return static_cast<int>(c.cursor - start);
  }
  c.cursor = start;
  if (out != nullptr) out->resize(written);
  return -1;
}

}  // namespace

int rt_pattern_to_regex(ParserContext& context) {
  const char* start = context.cursor;
  if (at(context, '@')) {
    const OpLentaPos line = rt_op_lenta_save_pos(context.line);
    ++context.cursor;
    if (kvr_parser_compile_expratom(context) <= 0) {
      context.cursor = start;
      kvr_parser_restore_line(context, line);
      return -1;
    }
    rt_op_lenta_put_byte(context.line, kvr_op_byte(Opcode::op_fetch_pattern));
    return static_cast<int>(context.cursor - start);
  }
  const int n = atoms(context, nullptr, 0);
  if (n > 0) kvr_parser_emit_literal(start, static_cast<std::size_t>(n), kTripleLiteral, context);
  return n;
}

int rt_pattern_to_regex(ParserContext& context, std::string& regex) {
  regex.assign(1, '^');
  const int n = atoms(context, &regex, 0);
  regex += '$';
  return n;
}

}  // namespace kovra
