#include "engine/compiler/kvr_parser_fuse.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/kvr_opcodes.h"
#include "engine/core/rt_reftext.h"
#include "engine/core/rt_var.h"

namespace kovra {

namespace {

void put_name(OpLenta& tape, std::string_view name) {
  rt_op_lenta_put_word(tape, static_cast<uint16_t>(name.size()));
  for (const char ch : name) rt_op_lenta_put_byte(tape, static_cast<uint8_t>(ch));
}

// Whether code of `length` bytes may stand on the line, and names in line may be judged
// names when the routine is loaded.
bool fits(std::size_t length, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names)
    if (name.size() > kMaxNameLength) return false;
  return length <= kMaxStringLength;
}

// Whether the code from the line offset to `end` pushes the integer 1.
bool pushes_one(const ParserContext& context, int32_t start, int32_t end) {
  const Value* constant = kvr_parser_constant_at(context, start, end);
  return constant != nullptr && rt_var_kind(constant) == vk_int32 && rt_var_int32(constant) == 1;
}

// The direction of $ORDER's second argument, compiled from the line offset to the end,
// when it is the constant 1 or -1 (1 negated).
bool constant_direction(const ParserContext& context, int32_t start, int32_t* direction) {
  const OpLenta& tape = context.line;
  if (pushes_one(context, start, tape.length)) {
    *direction = 1;
    return true;
  }
  *direction = -1;
  return tape.length > start && tape.data[tape.length - 1] == kvr_op_byte(Opcode::op_negate) &&
         pushes_one(context, start, tape.length - 1);
}

// The line offset of the local's name in the order_site instruction at the offset.
int32_t order_site_local(const OpLenta& tape, int32_t at) {
  return at + 3 + 2 + int32_t(rt_var_string_length(rt_var_at(tape.data + at + 3))) + int32_t(kSiteSlotSize);
}

// Whether an instruction leaves every variable and the tape as they are and runs no other
// M code: the values it reads stay valid behind it.
bool keeps_reads(Opcode op) {
  using enum Opcode;
  switch (op) {
    case op_push_pool8: case op_push_pool16: case op_push_inline: case op_push_inline_view: case op_push_null:
    case op_local_value_pool8: case op_local_value_pool16: case op_local_value_inline: case op_local_view_pool8:
    case op_local_view_pool16: case op_local_view_inline: case op_local_equal_empty:
    case op_local_not_equal_empty: case op_concat: case op_add: case op_subtract: case op_multiply: case op_divide:
    case op_modulo: case op_int_divide: case op_power: case op_plus: case op_negate: case op_not: case op_greater:
    case op_less: case op_and: case op_or: case op_equal: case op_contains: case op_follows: case op_sorts_after:
    case op_not_greater: case op_not_less: case op_not_and: case op_not_or: case op_not_equal:
    case op_not_contains: case op_not_follows: case op_not_sorts_after: case op_equal_empty:
    case op_not_equal_empty: case op_add_int: case op_subtract_int: case op_multiply_int: case op_modulo_int:
    case op_int_divide_int: case op_find2: case op_find3: case op_translate2: case op_translate3:
    case op_reverse: case op_length1: case op_length2: case op_extract1: case op_extract2: case op_extract3:
    case op_ascii1: case op_ascii2: case op_justify2: case op_justify3: case op_piece2: case op_piece3:
    case op_piece4: case op_call_operands:
      return true;
    default:
      return false;
  }
}

// The bytes of an instruction that keeps_reads admits.
std::size_t admitted_size(const uint8_t* at) {
  using F = OperandForm;
  switch (opcode_layout::of(Opcode(*at)).form) {
    case F::none: return 1;
    case F::pool8: return 2;
    case F::pool16: return 3;
    case F::int32: return 5;
    case F::site_name_pool8: return 2 + kSiteSlotSize;
    case F::site_name_pool16: return 3 + kSiteSlotSize;
    case F::site_inline_name: return 1 + kSiteSlotSize + rt_var_size(rt_var_at(at + 1 + kSiteSlotSize));
    case F::inline_value: return 1 + rt_var_size(rt_var_at(at + 1));
    case F::call_operands: {
      std::size_t size = 2;
      for (int i = 0; i < kvr_opcode_call_arguments(at[1]); ++i) size += admitted_size(at + size);
      return size;
    }
    default: return 0;
  }
}

// The in-place form of a read or constant, op_nop for any other instruction.
Opcode view_of(Opcode op) {
  switch (op) {
    case Opcode::op_local_value_pool8: return Opcode::op_local_view_pool8;
    case Opcode::op_local_value_pool16: return Opcode::op_local_view_pool16;
    case Opcode::op_local_value_inline: return Opcode::op_local_view_inline;
    case Opcode::op_push_inline: return Opcode::op_push_inline_view;
    default: return Opcode::op_nop;
  }
}

// The built-ins of a value that keeps_reads admits whose arguments are all reads
// (constants, locals in place) or built-ins called so take them as their operands: the
// reads then stand inside op_call_operands, as they were, after the built-in's code, and
// such a call as an operand of the next, kMaxOperandCallDepth levels deep at most. With
// no jumps in such a value, the n instructions before a call of n arguments that each
// push one value are its arguments.
void fuse_operands(OpLenta& tape, int32_t value) {
  struct Written {
    std::size_t at;  // its offset in `code`
    int depth;       // of an operand: 0 a read, else the levels of its calls; -1 no operand
  };
  std::string code;
  std::vector<Written> written;
  bool fused = false;
  for (int32_t at = value; at < tape.length;) {
    const uint8_t op = tape.data[at];
    const std::size_t size = admitted_size(tape.data + at);
    const std::size_t arguments =
        kvr_opcode_calls_into_local(op) ? std::size_t(kvr_opcode_call_arguments(op)) : 0;
    int depth = -1;
    if (arguments > 0 && written.size() >= arguments) {
      depth = 0;
      for (auto w = written.end() - std::ptrdiff_t(arguments); w != written.end() && depth >= 0; ++w)
        depth = w->depth < 0 || w->depth >= kMaxOperandCallDepth ? -1 : std::max(depth, w->depth);
    }
    if (depth >= 0) {
      const std::size_t first = written[written.size() - arguments].at;
      code.insert(first, {char(kvr_op_byte(Opcode::op_call_operands)), char(op)});
      written.resize(written.size() - arguments);
      written.push_back({first, depth + 1});
      fused = true;
    } else {
      written.push_back({code.size(), kvr_opcode_operand_read(op) ? 0 : -1});
      code.append(reinterpret_cast<const char*>(tape.data + at), size);
    }
    at += int32_t(size);
  }
  if (!fused || !fits(std::size_t(value) + code.size(), {})) return;
  tape.length = value;
  for (const char byte : code) rt_op_lenta_put_byte(tape, static_cast<uint8_t>(byte));
}

// The line offset of the last instruction of the code from `value` to the end when every
// instruction of it is one keeps_reads admits, else -1.
int32_t last_of_pure_value(const OpLenta& tape, int32_t value) {
  int32_t last = -1;
  for (int32_t at = value; at < tape.length; last = at, at += int32_t(admitted_size(tape.data + at)))
    if (!keeps_reads(Opcode(tape.data[at])) || admitted_size(tape.data + at) == 0) return -1;
  return last;
}

// Whether the code from the line offset `from` to `end` is instructions keeps_reads
// admits alone, ending exactly at `end`.
bool pure_between(const OpLenta& tape, int32_t from, int32_t end) {
  int32_t at = from;
  while (at < end) {
    const std::size_t size = admitted_size(tape.data + at);
    if (!keeps_reads(Opcode(tape.data[at])) || size == 0) return false;
    at += int32_t(size);
  }
  return at == end;
}

// The reads and constants in line from the line offset `from` to `end` made their in-place
// forms.
void make_views(OpLenta& tape, int32_t from, int32_t end) {
  for (int32_t at = from; at < end; at += int32_t(admitted_size(tape.data + at)))
    if (const Opcode view = view_of(Opcode(tape.data[at])); view != Opcode::op_nop) tape.data[at] = kvr_op_byte(view);
}

}  // namespace

void kvr_parser_fuse_global_set(ParserContext& context, int32_t target, int32_t value) {
  OpLenta& tape = context.line;
  int32_t name_end = 0;
  if (kvr_parser_name_operand(context, target, kTripleGlobal, &name_end).empty() || last_of_pure_value(tape, value) < 0)
    return;
  // The subscripts' code, then op_set_subscripts and its count.
  const int32_t list_end = value - 2;
  if (name_end < list_end && tape.data[list_end] == kvr_op_byte(Opcode::op_set_subscripts) &&
      pure_between(tape, name_end, list_end))
    make_views(tape, name_end, list_end);
  kvr_parser_fuse_views(context, value);
}

bool kvr_parser_fuse_order(ParserContext& context, const int32_t* arguments, int count) {
  OpLenta& tape = context.line;
  const int32_t start = arguments[0];
  const int32_t reference_end = count == 2 ? arguments[1] : tape.length;
  int32_t direction = 1;
  if (count == 2 && !constant_direction(context, arguments[1], &direction)) return false;
  // The reference: the array's name, the subscripts, op_set_subscripts with their count.
  int32_t name_end;
  Opcode op = Opcode::op_order_global_site;
  std::string_view array = kvr_parser_name_operand(context, start, kTripleGlobal, &name_end);
  if (array.empty()) {
    op = Opcode::op_order_local_site;
    array = kvr_parser_name_operand(context, start, kTripleLocalRef, &name_end);
  }
  if (array.empty() || reference_end - 2 < name_end ||
      tape.data[reference_end - 2] != kvr_op_byte(Opcode::op_set_subscripts))
    return false;
  const int subscripts = tape.data[reference_end - 1];
  // The reference's list was the last one compiled: its last subscript is a local read.
  const int32_t last = context.last_subscript;
  int32_t local_end;
  const std::string_view local =
      last < name_end ? std::string_view{} : kvr_parser_name_operand(context, last, kTripleLocalValue, &local_end);
  if (local.empty() || local_end != reference_end - 2) return false;
  const int32_t before = last - name_end;  // the code of the subscripts before the last
  if (!fits(std::size_t(start + before) + 3 + 2 + array.size() + kSiteSlotSize + 2 + local.size(), {array, local}))
    return false;
  // The names may lie in the code written over.
  const std::string array_name(array);
  const std::string local_name(local);
  std::memmove(tape.data + start, tape.data + name_end, std::size_t(before));
  tape.length = start + before;
  context.fused_order = tape.length;
  rt_op_lenta_put_byte(tape, kvr_op_byte(op));
  rt_op_lenta_put_byte(tape, static_cast<uint8_t>(subscripts - 1));
  rt_op_lenta_put_byte(tape, direction < 0 ? kOrderBackward : 0);
  put_name(tape, array_name);
  rt_op_lenta_put_word(tape, 0);
  put_name(tape, local_name);
  context.fused_order_end = tape.length;
  return true;
}

bool kvr_parser_fuse_set_local(ParserContext& context, int32_t value, std::string_view target) {
  OpLenta& tape = context.line;
  if (tape.length <= value) return false;
  // SET x=$ORDER(...,x): the value's code ends with that instruction (no code has been
  // compiled since it was made), whose own local takes the answer.
  if (context.fused_order >= value && context.fused_order_end == tape.length &&
      (tape.data[context.fused_order] == kvr_op_byte(Opcode::op_order_global_site) ||
       tape.data[context.fused_order] == kvr_op_byte(Opcode::op_order_local_site))) {
    const Value* local = rt_var_at(tape.data + order_site_local(tape, context.fused_order));
    uint8_t& flags = tape.data[context.fused_order + 2];
    if ((flags & kOrderSetsLocal) != 0 || rt_var_string_view(local) != target) return false;
    flags |= kOrderSetsLocal;
    return true;
  }
  // SET x=x+c: x read, then op_add_int.
  int32_t read_end;
  if (kvr_parser_name_operand(context, value, kTripleLocalValue, &read_end) != target || read_end + 5 != tape.length ||
      tape.data[read_end] != kvr_op_byte(Opcode::op_add_int) ||
      !fits(std::size_t(value) + 1 + kSiteSlotSize + 4 + 2 + target.size(), {target}))
    return false;
  uint32_t constant;
  std::memcpy(&constant, tape.data + read_end + 1, sizeof constant);
  const std::string name(target);
  tape.length = value;
  rt_op_lenta_put_byte(tape, kvr_op_byte(Opcode::op_set_local_add_int));
  rt_op_lenta_put_word(tape, 0);
  rt_op_lenta_put_dword(tape, constant);
  put_name(tape, name);
  return true;
}

void kvr_parser_fuse_views(ParserContext& context, int32_t value) {
  OpLenta& tape = context.line;
  if (last_of_pure_value(tape, value) < 0) return;
  make_views(tape, value, tape.length);
  fuse_operands(tape, value);
}

bool kvr_parser_fuse_call_store(ParserContext& context, int32_t value, std::string_view target) {
  OpLenta& tape = context.line;
  const int32_t last = last_of_pure_value(tape, value);
  if (last < 0) return false;
  // A call with its operands: the store's site and name follow them.
  if (tape.data[last] == kvr_op_byte(Opcode::op_call_operands)) {
    if (!fits(std::size_t(tape.length) + kSiteSlotSize + 2 + target.size(), {target})) return false;
    tape.data[last] = kvr_op_byte(Opcode::op_set_local_call_operands);
    rt_op_lenta_put_word(tape, 0);
    put_name(tape, target);
    return true;
  }
  if (last + 1 != tape.length || !kvr_opcode_calls_into_local(tape.data[last]) ||
      !fits(std::size_t(last) + 2 + kSiteSlotSize + 2 + target.size(), {target}))
    return false;
  const uint8_t call = tape.data[last];
  tape.length = last;
  rt_op_lenta_put_byte(tape, kvr_op_byte(Opcode::op_set_local_call));
  rt_op_lenta_put_byte(tape, call);
  rt_op_lenta_put_word(tape, 0);
  put_name(tape, target);
  return true;
}

bool kvr_parser_fuse_local_empty(ParserContext& context, int32_t left, Opcode op) {
  OpLenta& tape = context.line;
  int32_t read_end;
  const std::string_view local = kvr_parser_name_operand(context, left, kTripleLocalValue, &read_end);
  if (local.empty() || read_end + 1 != tape.length ||
      !fits(std::size_t(left) + 1 + kSiteSlotSize + 2 + local.size(), {local}))
    return false;
  const std::string name(local);
  tape.length = left;
  rt_op_lenta_put_byte(tape, kvr_op_byte(op == Opcode::op_equal_empty ? Opcode::op_local_equal_empty
                                                                     : Opcode::op_local_not_equal_empty));
  rt_op_lenta_put_word(tape, 0);
  put_name(tape, name);
  return true;
}

}  // namespace kovra
