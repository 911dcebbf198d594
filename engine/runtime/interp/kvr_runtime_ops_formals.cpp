// The binding of actual to formal parameters when a called level's formal list runs
// (op 209): by value, by reference, defaults, and the "..." that takes the rest.
#include <algorithm>
#include <string_view>

#include "engine/compiler/kvr_parser_lex.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/interp/rt_frame.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_runtime";
// Place lines of the errors raised here.
constexpr int kLineTooMany = 6320;
constexpr int kLineName = 6321;
constexpr int kLineBadCode = 6322;

constexpr uint8_t kAbsent = kvr_op_byte(Opcode::op_arg_absent);
constexpr uint8_t kByValue = kvr_op_byte(Opcode::op_arg_value);
constexpr uint8_t kByReference = kvr_op_byte(Opcode::op_arg_reference);

// The caller's variable a by-reference actual names: a name, or a local reference to one.
const Value* reference_name(const Value* actual) {
  if (actual != nullptr && rt_var_is_string(actual)) return actual;
  if (actual != nullptr && rt_var_kind(actual) == vk_ref) {
    const RefRecord& ref = *rt_var_ref(actual);
    if (ref.ref_kind == rk_local && ref.count == 0) return ref.name;
  }
  rt_raise_kind_text(ek_syntax, kLineName, kModule, kvr_parser_syntax_word(sw_name_required),
                     rt_error_value_text(actual != nullptr ? actual : rt_var_shared_empty()));
}

// One formal of a formal list as its markers left it on the EvalStack.
struct Formal {
  uint8_t marker;
  const Value* name;
  const Value* fallback;  // the default value, fetched
};

[[noreturn]] void raise_bad_code() { rt_raise_kind(ek_bytecode, kModule, kLineBadCode); }

// The value of the caller's variable, read at the level below.
const Value* caller_value(const Value* name) {
  RefRecord ref{};
  ref.header = uint16_t(vk_ref);
  ref.ref_kind = rk_local;
  ref.name = name;
  const Value* value = nullptr;
  kvr_local_data(ref, rt_frame_level() - 1, &value);
  return value;
}

// The formal before ")" with "...": the count of the actuals from its position on, and
// those actuals as its subscripts 1, 2, ... The local variables link whole names only, so
// a by-reference actual here gives a copy of the caller's variable's value.
void bind_rest(const Value* name, int position, const CallRecord& record) {
  kvr_local_bind_value(name, rt_var_push_int(std::max(record.count - position, 0)));
  RefRecord ref{};
  ref.header = uint16_t(vk_ref);
  ref.ref_kind = rk_local;
  ref.name = name;
  ref.count = 1;
  for (int i = position; i < record.count; ++i) {
    const StringStackMark mark;
    ref.subscripts[0] = rt_var_push_int(i - position + 1);
    const uint8_t mode = record.modes[i];
    if (mode == kAbsent) continue;
    if (mode == kByValue) {
      kvr_local_set(ref, record.actuals[i]);
    } else if (mode == kByReference) {
      if (const Value* value = caller_value(reference_name(record.actuals[i]))) kvr_local_set(ref, value);
    } else {
      raise_bad_code();
    }
  }
}

void bind(const Formal& formal, int position, const CallRecord& record) {
  const bool given = position < record.count;
  const uint8_t mode = given ? record.modes[position] : kAbsent;
  const Value* actual = given ? record.actuals[position] : nullptr;
  switch (formal.marker) {
    case kvr_op_byte(Opcode::op_formal):
    case kvr_op_byte(Opcode::op_formal_default):
      if (mode == kAbsent) {
        if (formal.fallback) return kvr_local_bind_value(formal.name, formal.fallback);
        return kvr_local_new_by_name(formal.name);
      }
      if (mode == kByValue) return kvr_local_bind_value(formal.name, actual);
      // A default does not stop a by-reference actual from binding.
      if (mode == kByReference) return kvr_local_bind_by_ref(reference_name(actual), formal.name);
      break;
    case kvr_op_byte(Opcode::op_formal_empty):
      if (mode == kAbsent || mode == kByValue || mode == kByReference) return;
      break;
    case kvr_op_byte(Opcode::op_formal_rest):
      return bind_rest(formal.name, position, record);
  }
  raise_bad_code();
}

// The formals of the line, last first, popped down to the level's first operand.
int pop_formals(const StackFrame& frame, Formal* formals, int room) {
  int count = 0;
  while (rt_stack_depth() > std::size_t(frame.saved_eval_depth)) {
    if (count == room) raise_bad_code();
    Formal& formal = formals[count++];
    formal = {rt_stack_pop_byte(), nullptr, nullptr};
    switch (formal.marker) {
      case kvr_op_byte(Opcode::op_formal_default):
        formal.fallback = pop_value();
        if (rt_stack_pop_byte() != kvr_op_byte(Opcode::op_formal)) raise_bad_code();
        [[fallthrough]];
      case kvr_op_byte(Opcode::op_formal):
      case kvr_op_byte(Opcode::op_formal_rest):
        formal.name = rt_stack_pop();
        break;
      case kvr_op_byte(Opcode::op_formal_empty):
        break;
      default:
        raise_bad_code();
    }
  }
  return count;
}

}  // namespace

bool kvr_op_formals_end(RunState& r) {
  const int n = tape_u8(r);
  StackFrame& frame = *rt_frame_current();
  const auto* record = reinterpret_cast<const CallRecord*>(frame.pending_call);
  if (record == nullptr) {
    // Entered by label+offset: no actuals to bind, so the level ends as on falling into
    // the line; an empty formal list binds nothing and the line runs.
    if (n == 0) return true;
    return kvr_runtime_quit(r, kvr_op_byte(Opcode::op_quit), nullptr);
  }
  Formal formals[kMaxCallActuals];
  const int count = pop_formals(frame, formals, kMaxCallActuals);
  const bool rest = count > 0 && formals[0].marker == kvr_op_byte(Opcode::op_formal_rest);
  if (record->count > n && !rest) {
    const std::string_view label = rt_counted_name(frame.label);
    rt_raise_kind(ek_parameter, kModule, kLineTooMany, rt_var_push_bytes(label.size(), label.data()));
  }
  for (int i = 0; i < count; ++i) bind(formals[i], count - 1 - i, *record);
  frame.pending_call = nullptr;
  kvr_runtime_reset_stacks();
  return true;
}

}  // namespace kovra
