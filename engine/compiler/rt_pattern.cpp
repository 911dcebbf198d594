#include "engine/compiler/rt_pattern.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/kvr_parser_chars.h"
#include "engine/compiler/kvr_parser_expr.h"
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/core/kvr_opcodes.h"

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

bool is_code(char ch) { return ch != '\0' && std::strchr("ACELNPUacelnpu", ch) != nullptr; }

// Pattern codes, each optionally negated; a negated E is malformed. A quote that no
// code follows ends the run, leaving it to the operator after the pattern.
int rt_pattern_codes(ParserContext& c) {
  const char* p = c.cursor;
  const char* end = p + kvr_parser_remaining(c);
  int codes = 0;
  while (p != end) {
    if (*p == '\'' && end - p >= 2 && is_code(p[1])) {
      if (p[1] == 'E' || p[1] == 'e') return -1;
      p += 2;
    } else if (is_code(*p)) {
      ++p;
    } else {
      break;
    }
    ++codes;
  }
  if (codes == 0) return -1;
  const int n = static_cast<int>(p - c.cursor);
  c.cursor = p;
  return n;
}

int atom(ParserContext& c, int nesting);

// Atoms while they parse; -1 when none does.
int atoms(ParserContext& c, int nesting) {
  const char* start = c.cursor;
  while (atom(c, nesting) > 0) {
  }
  return c.cursor == start ? -1 : static_cast<int>(c.cursor - start);
}

// "(" two or more atom sequences separated by "," ")".
int rt_pattern_alternation(ParserContext& c, int nesting) {
  if (!at(c, '(') || nesting >= kMaxAlternationNesting) return -1;
  const char* start = c.cursor;
  ++c.cursor;
  int alternatives = 0;
  for (;;) {
    if (atoms(c, nesting + 1) <= 0) break;
    ++alternatives;
    if (at(c, ',')) {
      ++c.cursor;
      continue;
    }
    if (at(c, ')') && alternatives >= 2) {
      ++c.cursor;
      return static_cast<int>(c.cursor - start);
    }
    break;
  }
  c.cursor = start;
  return -1;
}

// A repeat count within 0 to 32767, then codes, a string literal or an alternation.
int atom(ParserContext& c, int nesting) {
  const char* start = c.cursor;
  RepeatCount count{};
  if (rt_pattern_repeat_count(c, count) && count.lower != kOutOfRange && count.upper != kOutOfRange &&
      (rt_pattern_codes(c) > 0 || kvr_parser_compile_string(c, true) > 0 || rt_pattern_alternation(c, nesting) > 0))
    return static_cast<int>(c.cursor - start);
  c.cursor = start;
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
      rt_op_lenta_restore_pos(line, context.line);
      return -1;
    }
    rt_op_lenta_put_byte(context.line, kvr_op_byte(Opcode::op_fetch_pattern));
    return static_cast<int>(context.cursor - start);
  }
  const int n = atoms(context, 0);
  if (n > 0) kvr_parser_emit_literal(start, static_cast<std::size_t>(n), kTripleLiteral, context);
  return n;
}

}  // namespace kovra
