// Instructions fused from code just compiled: the general code of a common form is
// written over with one instruction that does the same work without building the
// values the general code builds on the way. Each takes its names in line, whatever the
// mode, and gives up (the code left as it was) where the fused form would not fit the
// tape.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/compiler/kvr_parser_context.h"

namespace kovra {

// $ORDER(name(s1,...,sn)) and $ORDER(name(s1,...,sn),d) of a local array or a global
// named plainly, whose last subscript is an unsubscripted local and whose direction, if
// given, is the constant 1 or -1: the code of the `count` arguments, compiled from the
// line offsets in `arguments`, becomes the code of s1 to sn-1 followed by
// op_order_local_site or op_order_global_site. False for any other form.
bool kvr_parser_fuse_order(ParserContext& context, const int32_t* arguments, int count);

// SET of one unsubscripted local `target`, whose value's code begins at the line offset:
// SET x=$ORDER(...,x) in that one instruction (kOrderSetsLocal), SET x=x+c as
// op_set_local_add_int. False for any other value: the caller emits the store.
bool kvr_parser_fuse_set_local(ParserContext& context, int32_t value, std::string_view target);

// The value of a SET of one unsubscripted local, compiled from the line offset to the
// end: when none of its instructions can run other M code or change a variable (values,
// operators and the pure string functions only), its reads of unsubscripted locals and
// its constants in line become their in-place forms (op_local_view_*,
// op_push_inline_view), whose values stay as they are until the store takes its copy;
// then each built-in kvr_opcode_calls_into_local names whose arguments are all such
// reads, pool constants or built-ins called so takes them as its operands
// (op_call_operands, kMaxOperandCallDepth levels deep at most). Any other value is left
// as it was.
void kvr_parser_fuse_views(ParserContext& context, int32_t value);

// The value of a SET of one target, compiled from the line offset `value` to the end,
// whose target's code begins at `target`: when the target is a global named plainly (its
// store changes no local), the value as kvr_parser_fuse_views makes it; and when that
// value is one it admits, the reads and constants in line of the target's subscripts in
// their in-place forms too, when the subscripts are such code alone (nothing between
// them and the store can change a local).
void kvr_parser_fuse_global_set(ParserContext& context, int32_t target, int32_t value);

// The value of a SET of one unsubscripted local `target`, compiled from the line offset
// to the end, that kvr_parser_fuse_views admits and that ends with a call of a built-in
// kvr_opcode_calls_into_local names: the call and the store become op_set_local_call,
// or op_set_local_call_operands when the call has its operands.
// False for any other value: the caller emits the store.
bool kvr_parser_fuse_call_store(ParserContext& context, int32_t value, std::string_view target);

// x="" and x'="" of an unsubscripted local: the read compiled from the line offset `left`
// and the comparison `op` (op_equal_empty or op_not_equal_empty) just emitted after it
// become op_local_equal_empty or op_local_not_equal_empty. False for any other left side.
bool kvr_parser_fuse_local_empty(ParserContext& context, int32_t left, Opcode op);

}  // namespace kovra
