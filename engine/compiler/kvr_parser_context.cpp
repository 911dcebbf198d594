/*
 * Sets up a parser context and stores literals in compiled code. In routine mode a literal is
 * interned in the context's pool and the code holds its offset; in other modes its bytes go into
 * the line tape itself. The reading functions reverse this, recognizing a name or constant in code
 * already emitted, so that a caller can use its value while compiling. What they return points
 * into the pool or the tape and holds only while those bytes stay in place.
 */
#include "engine/compiler/kvr_parser_context.h"

#include "engine/core/kvr_parser_chars.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_var.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_parser";

void put_bytes(OpLenta& tape, const uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) rt_op_lenta_put_byte(tape, bytes[i]);
}

// The opcode, and the empty site slot when its operand has one.
void put_opcode(OpLenta& tape, Opcode op, const LiteralTriple& triple) {
  rt_op_lenta_put_byte(tape, kvr_op_byte(op));
  if (triple.site) rt_op_lenta_put_word(tape, 0);
}

// Offset 255 still fits the short form's single byte; 256 takes the long form and is read back low
// byte first, as 0 and 1.
void put_pool_operand(OpLenta& tape, uint16_t offset, const LiteralTriple& triple) {
  if (offset < 256) {
    put_opcode(tape, triple.short_form, triple);
    rt_op_lenta_put_byte(tape, static_cast<uint8_t>(offset));
  } else {
    put_opcode(tape, triple.long_form, triple);
    rt_op_lenta_put_word(tape, offset);
  }
}

}  // namespace

void kvr_parser_init(ParserContext& context) {
  context.pool.size = 0;
  rt_op_lenta_reset(context.line);
  rt_op_lenta_reset(context.routine);
  context.label_count = 0;
  context.last_subscript = -1;
  context.fused_order = context.fused_order_end = -1;
  kvr_parser_init_char_classes();
  context.mode = pm_runtime;
}

void kvr_parser_init_routine(ParserContext& context) {
  kvr_parser_init(context);
  // Must come after kvr_parser_init, which sets pm_runtime.
  context.mode = pm_routine;
}

ParserContextPtr kvr_parser_new_context() {
  // Not zeroed: the pool and the tapes are read only up to their lengths, so their 96 KB
  // are touched only as far as code is compiled into them.
  auto context = std::make_unique_for_overwrite<ParserContext>();
  // kvr_parser_init leaves these three fields alone, so they get their values here.
  context->cursor = nullptr;
  context->source = nullptr;
  context->line_text = 0;
  kvr_parser_init(*context);
  return context;
}

void kvr_parser_emit_literal(const char* bytes, std::size_t length, const LiteralTriple& triple,
                             ParserContext& context) {
  OpLenta& tape = context.line;
  if (context.mode == pm_routine) {
    put_pool_operand(tape, rt_sym_tab_intern(context.pool, bytes, length), triple);
    return;
  }
  const std::size_t slot = triple.site ? kSiteSlotSize : 0;
  // Checked before anything is written, so the error leaves no partial literal. The 3 covers the
  // opcode and the uint16 length: a 5-byte literal without a site slot takes 8 bytes.
  if (static_cast<std::size_t>(tape.length) + slot + length + 3 > kMaxStringLength)
    rt_raise_kind(ek_maxobjcode, kModule, 10133);
  put_opcode(tape, triple.inline_form, triple);
  rt_op_lenta_put_word(tape, static_cast<uint16_t>(length));
  put_bytes(tape, reinterpret_cast<const uint8_t*>(bytes), length);
}

// The triple decides which opcodes count as a name and whether a site slot is stepped over. end is
// written only when one of its three forms is found.
std::string_view kvr_parser_name_operand(const ParserContext& context, int32_t start, const LiteralTriple& triple,
                                         int32_t* end) {
  const OpLenta& tape = context.line;
  if (start < 0 || tape.length <= start) return {};
  const Opcode op = static_cast<Opcode>(tape.data[start]);
  const int32_t operand = start + 1 + (triple.site ? int32_t(kSiteSlotSize) : 0);
  const uint8_t* name;
  if (op == triple.short_form && tape.length > operand) {
    name = context.pool.data + tape.data[operand];
    *end = operand + 1;
  } else if (op == triple.long_form && tape.length > operand + 1) {
    name = context.pool.data + (tape.data[operand] | tape.data[operand + 1] << 8);
    *end = operand + 2;
  } else if (op == triple.inline_form && tape.length > operand + 1) {
    // Points at the length word and not at the first character, because rt_var_at takes the stored
    // value as a whole.
    name = tape.data + operand;
    *end = operand + 2 + int32_t(rt_var_string_length(rt_var_at(name)));
  } else {
    return {};
  }
  return rt_var_string_view(rt_var_at(name));
}

std::string_view kvr_parser_lone_name(const ParserContext& context, const ParserMark& mark,
                                      const LiteralTriple& triple) {
  int32_t end;
  const std::string_view name = kvr_parser_name_operand(context, mark.line.length, triple, &end);
  // The emptiness test comes first because end is unset when no form was found. Further code after
  // the name makes the lengths differ and gives an empty view.
  return !name.empty() && context.line.length == end ? name : std::string_view{};
}

const Value* kvr_parser_constant_at(const ParserContext& context, int32_t start, int32_t end) {
  const OpLenta& tape = context.line;
  const int32_t length = end - start;
  // The shortest constant is an opcode with one operand byte, so code[1] exists below.
  if (start < 0 || end > tape.length || length < 2) return nullptr;
  const uint8_t* code = tape.data + start;
  switch (static_cast<Opcode>(code[0])) {
    case Opcode::op_push_pool8:
      // The range must be exactly one push: 2 bytes here, 3 with a 16-bit offset, or the opcode
      // plus the value's size inline. A constant followed by an operator is longer and gives null.
      return length == 2 ? rt_var_at(context.pool.data + code[1]) : nullptr;
    case Opcode::op_push_pool16:
      return length == 3 ? rt_var_at(context.pool.data + (code[1] | code[2] << 8)) : nullptr;
    case Opcode::op_push_inline: {
      const Value* constant = rt_var_at(code + 1);
      return std::size_t(length) == 1 + rt_var_size(constant) ? constant : nullptr;
    }
    default:
      return nullptr;
  }
}

const Value* kvr_parser_lone_constant(const ParserContext& context, const ParserMark& mark) {
  return kvr_parser_constant_at(context, mark.line.length, context.line.length);
}

bool kvr_parser_lone_int32(const ParserContext& context, const ParserMark& mark, int32_t* value) {
  const Value* constant = kvr_parser_lone_constant(context, mark);
  // A constant of another kind is refused, not converted, and value is then left untouched.
  if (constant == nullptr || rt_var_kind(constant) != vk_int32) return false;
  *value = rt_var_int32(constant);
  return true;
}

void kvr_parser_emit_constant(ParserContext& context, const Value* v) {
  OpLenta& tape = context.line;
  if (context.mode == pm_routine) {
    put_pool_operand(tape, rt_sym_tab_intern_value(context.pool, v), kTripleLiteral);
    return;
  }
  const std::size_t size = rt_var_size(v);
  // The 1 is the opcode; size already covers the value's whole stored form, so no length word is
  // added.
  if (static_cast<std::size_t>(tape.length) + size + 1 > kMaxStringLength) rt_raise_kind(ek_maxobjcode, kModule, 10178);
  rt_op_lenta_put_byte(tape, kvr_op_byte(Opcode::op_push_inline));
  put_bytes(tape, rt_var_raw(v), size);
}

}  // namespace kovra
