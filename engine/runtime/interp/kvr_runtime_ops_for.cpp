// FOR: one record per active loop of a level, made by op 223 (or 219), set up by each
// argument's op 220, 221 or 222, and continued at the end of every pass of the body.
#include <cstdlib>
#include <new>

#include "engine/compiler/kvr_parser_lex.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/core/rt_binary_oper.h"
#include "engine/core/rt_compare.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_server_block.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_runtime";
// Place lines of the errors raised here.
constexpr int kLineNoMemory = 3675;
constexpr int kLineNotLocal = 6370;
constexpr int kLineUndefined = 6371;
constexpr int kLineKind = 6372;
constexpr int kUndefinedIndex = 15;

void pop_from(StackFrame& frame) {
  ForRecord* loop = frame.for_list;
  frame.for_list = loop->older;
  frame.saved_string_top = loop->saved_string_top;
  frame.saved_eval_depth = loop->saved_eval_depth;
  std::free(loop);
}

ForRecord& innermost() {
  ForRecord* loop = rt_frame_current()->for_list;
  if (loop == nullptr) rt_raise_kind(ek_bytecode, kModule, kLineKind);
  return *loop;
}

// The argument whose op runs now is started: its kind, where the next one's code begins.
void start_argument(RunState& r, ForRecord& loop, Opcode kind) {
  loop.kind = kvr_op_byte(kind);
  loop.next = r.tape->read_pos;
  --loop.pending;
}

// Numeric interpretation gives typed numbers only, at most 10 bytes.
void keep(unsigned char* slot, const Value* number) {
  if (rt_var_size(number) > sizeof ForRecord::start) rt_raise_kind(ek_bytecode, kModule, kLineKind, number);
  rt_var_copy_to(number, slot);
}
const Value* kept(const unsigned char* slot) { return rt_var_at(slot); }

// Back into the loop's line; code appended behind it meanwhile (indirection left by
// IF or ELSE) is spent.
bool jump(RunState& r, const ForRecord& loop, int32_t position) {
  r.tape->length = loop.tape_length;
  r.tape->read_pos = position;
  return true;
}

bool past_limit(const ForRecord& loop, const Value* value) {
  const Value* limit = kept(loop.limit);
  // Two int32 compare as the collation compares two integers: by their values.
  const int order = rt_var_kind(value) == vk_int32 && rt_var_kind(limit) == vk_int32
                        ? (rt_var_int32(value) > rt_var_int32(limit)) - (rt_var_int32(value) < rt_var_int32(limit))
                        : rt_compare_values(value, limit);
  return loop.ascending ? order > 0 : order < 0;
}

// The current value of an unsubscripted loop variable, in place, and its node: kept at
// the loop's name site, else found and kept there; null when the variable has none.
const Value* variable_value(ForRecord& loop, const RefRecord& ref, KeyTreeNode*& node) {
  if (const LocalSite* site = kvr_local_site(loop.variable_site)) {
    node = site->node;
    return kvr_local_site_value(*site);
  }
  return kvr_local_find_at(loop.variable_site, ref.name, &node);
}

// The loop variable's value plus the increment. An unsubscripted variable keeps its node,
// which the sum is stored into in place; M15 when the body has killed the variable.
const Value* stepped(ForRecord& loop, KeyTreeNode*& node) {
  const RefRecord& ref = *rt_var_ref(loop.variable);
  node = nullptr;
  const Value* current =
      ref.count == 0 ? variable_value(loop, ref, node) : kvr_runtime_util_get_defined(loop.variable, true);
  if (current == nullptr) rt_raise_mcode(kUndefinedIndex, ek_undefined, kModule, kLineUndefined, loop.variable);
  const Value* increment = kept(loop.increment);
  const Value* sum = rt_binary_oper_small_values(SmallArith::add, current, increment);
  return sum ? sum : rt_binary_oper_add(current, increment);
}

// The step of an unsubscripted int32 loop variable kept at the loop's site by an int32
// increment, to an int32 limit if the loop has one, worked out and stored in place: no
// value made. False when the loop is not of that kind or the sum needs a wider number;
// else `past` tells whether the sum went past the limit (the variable then unchanged).
template <bool Limited>
bool step_in_place(ForRecord& loop, bool& past) {
  if (!loop.int_step) return false;
  const LocalSite* site = kvr_local_site(loop.variable_site);
  if (site == nullptr) return false;
  const Value* current = kvr_local_site_value(*site);
  int32_t sum;
  if (rt_var_kind(current) != vk_int32 || __builtin_add_overflow(rt_var_int32(current), loop.int_increment, &sum))
    return false;
  past = Limited && (loop.ascending ? sum > loop.int_limit : sum < loop.int_limit);
  if (!past) kvr_local_site_put_int32(*site, sum);
  return true;
}

// Whether the argument's steps may be taken in place, and its numbers kept for them.
void keep_int_step(ForRecord& loop, bool limited) {
  const Value* increment = kept(loop.increment);
  const Value* limit = kept(loop.limit);
  loop.int_step = rt_var_ref(loop.variable)->count == 0 && rt_var_kind(increment) == vk_int32 &&
                  (!limited || rt_var_kind(limit) == vk_int32);
  if (!loop.int_step) return;
  loop.int_increment = rt_var_int32(increment);
  loop.int_limit = limited ? rt_var_int32(limit) : 0;
}

void store(const ForRecord& loop, KeyTreeNode* node, const Value* value) {
  if (node != nullptr) {
    kvr_local_store_value(node, value);
  } else {
    kvr_runtime_util_set(loop.variable, value);
  }
}

// The first value of an argument: the variable takes it and the body runs.
bool begin_pass(RunState& r, ForRecord& loop, const Value* value) {
  kvr_runtime_util_set(loop.variable, value);
  kvr_runtime_reset_stacks();
  return jump(r, loop, loop.body);
}

}  // namespace

ForRecord* kvr_runtime_util_push_nested(const Value* variable, int32_t pending, int32_t body, int32_t next) {
  // Opening the local-variable area resets level 0: it must not happen under a loop.
  if (shm_server_block_held()) dynmem_local_area_open();
  void* block = std::malloc(sizeof(ForRecord));
  if (block == nullptr) rt_raise_kind(ek_memory, "kvr_runtime_util", kLineNoMemory);
  auto* loop = new (block) ForRecord{};
  loop->pending = pending;
  loop->body = body;
  loop->next = next;
  loop->variable = variable;
  StackFrame& frame = *rt_frame_current();
  loop->saved_string_top = frame.saved_string_top;
  loop->saved_eval_depth = frame.saved_eval_depth;
  loop->older = frame.for_list;
  frame.for_list = loop;
  frame.saved_string_top = rt_var_stack_mark();
  frame.saved_eval_depth = int32_t(rt_stack_depth());
  return loop;
}

void kvr_runtime_util_pop_nested() {
  StackFrame& frame = *rt_frame_current();
  if (frame.for_list != nullptr) pop_from(frame);
}

void kvr_runtime_util_pop_all_nested(StackFrame* frame) {
  while (frame->for_list != nullptr) pop_from(*frame);
}

bool kvr_runtime_for_continue(RunState& r, StackFrame& frame) {
  // The stacks are cut back to the loop's marks before it goes on (after the step's
  // values are stored, where it steps).
  while (ForRecord* loop = frame.for_list) {
    KeyTreeNode* node;
    switch (loop->kind) {
      case kvr_op_byte(Opcode::op_for_forever):
        return kvr_runtime_for_forever_pass(r, frame, *loop);
      case kvr_op_byte(Opcode::op_for_value):
        kvr_runtime_reset_stacks_to(frame);
        if (loop->pending > 0) return jump(r, *loop, loop->next);
        break;
      case kvr_op_byte(Opcode::op_for_step): {
        bool past;
        if (!step_in_place<false>(*loop, past)) {
          const Value* value = stepped(*loop, node);
          store(*loop, node, value);
        }
        kvr_runtime_reset_stacks_to(frame);
        return jump(r, *loop, loop->body);
      }
      case kvr_op_byte(Opcode::op_for_range): {
        bool past;
        if (!step_in_place<true>(*loop, past)) {
          const Value* value = stepped(*loop, node);
          past = past_limit(*loop, value);
          if (!past) store(*loop, node, value);
        }
        kvr_runtime_reset_stacks_to(frame);
        if (!past) return jump(r, *loop, loop->body);
        if (loop->pending > 0) return jump(r, *loop, loop->next);
        break;
      }
      default:
        rt_raise_kind(ek_bytecode, kModule, kLineKind);
    }
    pop_from(frame);
  }
  return false;
}

bool kvr_op_for_begin(RunState& r) {
  const uint8_t pending = tape_u8(r);
  const uint16_t distance = tape_u16(r);
  const Value* variable = rt_stack_pop();
  if (variable == nullptr || rt_var_kind(variable) != vk_ref || rt_var_ref(variable)->ref_kind != rk_local)
    rt_raise_kind_text(ek_syntax, kLineNotLocal, kModule, kvr_parser_syntax_word(sw_for_requires_local_name_only));
  const int32_t next = r.tape->read_pos;
  kvr_runtime_util_push_nested(variable, pending, next + distance, next)->tape_length = r.tape->length;
  kvr_runtime_reset_stacks();
  return true;
}

bool kvr_op_for_forever(RunState& r) {
  const int32_t body = r.tape->read_pos;
  ForRecord* loop = kvr_runtime_util_push_nested(nullptr, 0, body, body);
  loop->kind = kvr_op_byte(Opcode::op_for_forever);
  loop->tape_length = r.tape->length;
  kvr_runtime_reset_stacks();
  return true;
}

bool kvr_op_for_value(RunState& r) {
  const Value* value = pop_value();
  ForRecord& loop = innermost();
  start_argument(r, loop, Opcode::op_for_value);
  return begin_pass(r, loop, value);
}

bool kvr_op_for_step(RunState& r) {
  const Value* increment = rt_var_plus(pop_value());
  const Value* first = rt_var_plus(pop_value());
  ForRecord& loop = innermost();
  start_argument(r, loop, Opcode::op_for_step);
  keep(loop.start, first);
  keep(loop.increment, increment);
  keep_int_step(loop, false);
  return begin_pass(r, loop, first);
}

bool kvr_op_for_range(RunState& r) {
  const Value* limit = rt_var_plus(pop_value());
  const Value* increment = rt_var_plus(pop_value());
  const Value* first = rt_var_plus(pop_value());
  ForRecord& loop = innermost();
  start_argument(r, loop, Opcode::op_for_range);
  keep(loop.start, first);
  keep(loop.increment, increment);
  keep(loop.limit, limit);
  keep_int_step(loop, true);
  loop.ascending = rt_compare_values(increment, rt_var_push_int(0)) >= 0 ? 1 : 0;
  if (!past_limit(loop, first)) return begin_pass(r, loop, first);
  // Past the limit at once: the variable still takes the first value, but the body does
  // not run; the next argument follows, or the loop ends with its line.
  kvr_runtime_util_set(loop.variable, first);
  kvr_runtime_reset_stacks();
  if (loop.pending > 0) return true;
  kvr_runtime_util_pop_nested();
  return kvr_runtime_end_of_line(r);
}

}  // namespace kovra
