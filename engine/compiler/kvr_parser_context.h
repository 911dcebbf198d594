// The compiler's working record: the name pool, the line and routine tapes, the cursor
// into the source line and the compile mode; and the emission of name and literal
// operands, which depends on the mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/compiler/rt_op_lenta.h"
#include "engine/compiler/rt_sym_tab.h"
#include "engine/core/rt_var.h"

namespace kovra {

enum ParserMode : int32_t {
  pm_routine = 0,  // names and literals in the pool; lines into the routine tape; labels
  pm_runtime = 1,  // names and literals inline; pool, routine tape and labels unused
};

// About 96 KB: always on the heap (kvr_parser_new_context), its buffers left unzeroed.
struct ParserContext {
  NamePool pool;
  OpLenta line;         // code of the line being compiled
  const char* cursor;   // next character of the source line
  const Value* source;  // the source line, a string Value; its end bounds every scan
  int32_t line_text;    // 1 when the line carries a ";;" comment
  OpLenta routine;      // line records of the routine so far
  int32_t label_count;  // entries in use in g_label_table
  int32_t mode;         // ParserMode
  int32_t last_subscript;  // line offset where the last subscript of the latest list compiled began
  int32_t fused_order;     // line offsets of the latest fused $ORDER instruction and of its end
  int32_t fused_order_end; // (-1: none, or forgotten with the code it stood in)
};

// Empties the pool, both tapes and the label count, builds the character classes once,
// and selects run-time mode.
void kvr_parser_init(ParserContext& context);
// The same resets, for the routine compiler.
void kvr_parser_init_routine(ParserContext& context);

using ParserContextPtr = std::unique_ptr<ParserContext>;
// A context set up for run-time mode.
ParserContextPtr kvr_parser_new_context();

// A name or string operand of the triple's kind: a pool offset in routine mode, the
// u16 length and the bytes in run-time mode, where MAXOBJCODE guards 32,767 bytes.
void kvr_parser_emit_literal(const char* bytes, std::size_t length, const LiteralTriple& triple,
                             ParserContext& context);
// A numeric constant, typed or string: through the pool in routine mode, the Value's
// own bytes after op_push_inline in run-time mode.
void kvr_parser_emit_constant(ParserContext& context, const Value* v);

// Where a compile routine that gives up puts the cursor and the line tape back.
struct ParserMark {
  const char* cursor;
  OpLentaPos line;
};

inline ParserMark kvr_parser_mark(const ParserContext& context) {
  return {context.cursor, rt_op_lenta_save_pos(context.line)};
}
// The line tape back to a saved place; a fused $ORDER in the code given up is forgotten.
inline void kvr_parser_restore_line(ParserContext& context, OpLentaPos saved) {
  rt_op_lenta_restore_pos(saved, context.line);
  if (context.fused_order >= saved.length) context.fused_order = context.fused_order_end = -1;
}
inline void kvr_parser_restore(ParserContext& context, const ParserMark& mark) {
  context.cursor = mark.cursor;
  kvr_parser_restore_line(context, mark.line);
}
// Source characters consumed since the mark.
inline int kvr_parser_consumed(const ParserContext& context, const ParserMark& mark) {
  return static_cast<int>(context.cursor - mark.cursor);
}

// When the code at the line offset is a name operand of the triple's kind (in any of its
// three forms), the name (in the pool or on the line tape) and in `end` the offset after
// it; else the empty text.
std::string_view kvr_parser_name_operand(const ParserContext& context, int32_t start, const LiteralTriple& triple,
                                         int32_t* end);
// When the code compiled since the mark is one name operand of the triple's kind and
// nothing else, the name; else the empty text.
std::string_view kvr_parser_lone_name(const ParserContext& context, const ParserMark& mark,
                                      const LiteralTriple& triple);
// When the code from the line offset `start` to `end` is one push of a constant (from
// the pool or in line), the constant; else null.
const Value* kvr_parser_constant_at(const ParserContext& context, int32_t start, int32_t end);
// When the code compiled since the mark is one push of a constant and nothing else, the
// constant; else null.
const Value* kvr_parser_lone_constant(const ParserContext& context, const ParserMark& mark);
// When it is the push of an int32 constant, true with the constant in `value`.
bool kvr_parser_lone_int32(const ParserContext& context, const ParserMark& mark, int32_t* value);

}  // namespace kovra
