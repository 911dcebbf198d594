// Calls: call records and their actual parameters, DO, extrinsic functions, GOTO and
// QUIT; %ZCMD, %ZFUNC and WRITE /mnemonic, which end in a DO or $$ of their own. The
// binding of the formal list is in kvr_runtime_ops_formals.cpp.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/compiler/kvr_parser_lex.h"
#include "engine/devices/rt_dev.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_routine_loader.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/core/rt_oper.h"
#include "engine/core/db_collation.h"
#include "engine/runtime/interp/kvr_debug_upcalls.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_runtime";
// Place lines of the errors raised here.
enum CallLine : int {
  cl_record = 6300,
  cl_actuals = 6301,
  cl_name = 6302,
  cl_label = 6303,
  cl_negative_offset = 6304,
  cl_no_label = 6305,
  cl_past_end = 6306,
  cl_parameter = 6307,
  cl_goto_entry_level = 6308,
  cl_quit_value = 6309,
  cl_quit_no_value = 6310,
  cl_quit_kind = 6311,
  cl_mnemonic_space = 6312,
  cl_no_routine = 6313,
};
// The standard code raised for a device without a mnemonic space.
constexpr int kNoMnemonicSpace = 26;

constexpr uint8_t kAbsent = kvr_op_byte(Opcode::op_arg_absent);
constexpr uint8_t kByValue = kvr_op_byte(Opcode::op_arg_value);
constexpr uint8_t kByReference = kvr_op_byte(Opcode::op_arg_reference);

[[noreturn]] void raise_syntax(SyntaxWord word, int line, const Value* shown) {
  rt_raise_kind_text(ek_syntax, line, kModule, kvr_parser_syntax_word(word), rt_error_value_text(shown));
}

// A record with the parts of an entry reference and no actual list yet.
CallRecord* new_record(const Value* label, const Value* offset, const Value* environment, const Value* routine) {
  CallRecord* call = kvr_runtime_push_call();
  call->label = label;
  call->offset = offset;
  call->environment = environment;
  call->routine = routine;
  call->count = -1;
  std::memset(call->modes, kAbsent, sizeof call->modes);
  return call;
}

CallRecord* as_record(const Value* v) {
  if (v == nullptr || rt_var_kind(v) != vk_call) rt_raise_kind(ek_bytecode, kModule, cl_record, v);
  return reinterpret_cast<CallRecord*>(const_cast<Value*>(v));
}

CallRecord* pop_record() { return as_record(rt_stack_pop()); }

const Value* optional(const Value* v) { return v != nullptr ? kvr_runtime_util_get(v) : nullptr; }

void append_actual(CallRecord* call, uint8_t mode, const Value* actual) {
  if (call->count < 0) call->count = 0;
  if (call->count >= kMaxCallActuals) rt_raise_kind(ek_paramlimit, kModule, cl_actuals);
  call->actuals[call->count] = actual;
  call->modes[call->count] = mode;
  ++call->count;
}

const Value* upper_case(const Value* v) {
  const Value* text = rt_var_string_of(v);
  const std::size_t n = rt_var_string_length(text);
  Value* upper = rt_var_alloc_string(n);
  collation_upper(rt_var_string_bytes(text), n, rt_var_string_bytes(upper));
  return upper;
}

void set_name(CountedName& to, std::string_view name) {
  to.length = uint16_t(std::min(name.size(), sizeof to.bytes));
  std::memcpy(to.bytes, name.data(), to.length);
}

// The entry reference as text, for the errors that show it.
const Value* entry_text(const CallRecord& call) {
  std::string text;
  if (call.label) text += rt_error_value_text(call.label);
  if (call.offset) text.append("+").append(rt_error_value_text(call.offset));
  if (call.routine) text.append("^").append(rt_error_value_text(call.routine));
  return rt_var_push_bytes(text.size(), text.data());
}

// The offset of label+offset, -1 when none is given; M12 when it is negative.
int32_t offset_of(const CallRecord& call) {
  if (!call.offset) return -1;
  const int64_t offset = rt_var_integer(rt_var_int64_of(call.offset));
  if (offset < 0) rt_raise_mcode(12, ek_noline, kModule, cl_negative_offset, call.offset);
  return int32_t(std::min<int64_t>(offset, INT32_MAX));
}

// Where a call enters the current slot's routine.
struct Entry {
  int32_t line;     // code offset of the line record
  int32_t formals;  // formal parameters, -1 for a label without a formal list
};

bool is_end_record(const uint8_t* code, const RoutineHeader& h, int32_t at) {
  return at + int32_t(kLineRecordMin) > h.code_size || code[at + 2] == kvr_op_byte(Opcode::op_end_of_routine);
}

// label+offset enters `offset` lines after the label's; +n without a label enters line n,
// the first line being +1. M13 for a label the routine lacks and for a line past its end.
Entry find_entry(const CallRecord& call, int32_t offset) {
  const uint8_t* object = kvr_runtime_current_slot().object;
  const RoutineHeader h = kvr_routine_header(object);
  Entry entry{0, -1};
  if (call.label) {
    const Value* label = rt_var_string_of(call.label);
    int low = 0, high = kvr_routine_label_count(h);
    bool found = false;
    while (low < high && !found) {
      const int middle = low + (high - low) / 2;
      const LabelEntry candidate = kvr_routine_label(object, h, middle);
      const int order = kvr_runtime_compare_label(label, candidate);
      if (order == 0) {
        found = true;
        entry = {candidate.line, candidate.formals == kNoFormals ? -1 : candidate.formals};
      } else if (order < 0) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    if (!found) rt_raise_mcode(13, ek_noline, kModule, cl_no_label, label);
  } else {
    for (int i = 0; i < kvr_routine_label_count(h); ++i) {
      const LabelEntry candidate = kvr_routine_label(object, h, i);
      if (candidate.line == 0 && candidate.formals != kNoFormals) entry.formals = candidate.formals;
    }
    if (offset == 0) rt_raise_mcode(13, ek_noline, kModule, cl_past_end, entry_text(call));
  }
  const int32_t moves = offset < 0 ? 0 : (call.label ? offset : offset - 1);
  const uint8_t* code = kvr_routine_code(object, h);
  for (int32_t i = 0; i < moves; ++i) {
    if (is_end_record(code, h, entry.line)) break;
    entry.line += kvr_load_u16(code + entry.line);
  }
  if (moves > 0 && is_end_record(code, h, entry.line))
    rt_raise_mcode(13, ek_noline, kModule, cl_past_end, entry_text(call));
  return entry;
}

// DO with an actual list needs a formal list; so does $$ with actuals.
void check_parameters(uint8_t op, const CallRecord& call, const Entry& entry) {
  if (entry.formals >= 0) return;
  if (op == kvr_op_byte(Opcode::op_do_call) && call.count >= 0)
    rt_raise_kind_text(ek_parameter, cl_parameter, kModule, kvr_parser_syntax_word(sw_label_requires_parameter),
                       rt_error_value_text(entry_text(call)));
  if (op == kvr_op_byte(Opcode::op_extrinsic_args) && call.count > 0)
    rt_raise_kind_text(ek_parameter, cl_parameter, kModule, kvr_parser_syntax_word(sw_label_has_not_parameters),
                       rt_error_value_text(entry_text(call)));
}

// The frame's place: label (none: empty), offset, and the routine as the slot holds it.
void set_place(StackFrame& frame, const CallRecord& call, int32_t offset) {
  if (call.label) {
    set_name(frame.label, rt_var_string_view(rt_var_string_of(call.label)));
  } else {
    frame.label.length = 0;
  }
  frame.line_offset = offset >= 0 ? offset : (call.label ? 0 : 1);
  const RoutineSlot& slot = kvr_runtime_current_slot();
  frame.routine = slot.routine;
  frame.nspace = slot.nspace;
}

// The routine a call names is made current; a call without one stays in the current
// routine, which direct mode does not have.
void load_routine(const CallRecord& call) {
  if (call.routine != nullptr) {
    kvr_runtime_load_routine(call.routine, call.environment, false, 0);
  } else if (kvr_runtime_current_slot().routine.length == 0) {
    rt_raise_kind(ek_noroutine, kModule, cl_no_routine);
  }
}

// Loads the call's routine and finds its line; on an error the slot current before is
// current again, as the caller's code goes on reading its pool operands there.
Entry load_entry(const CallRecord& call, int32_t offset, uint8_t op) {
  InterpreterState& s = kvr_runtime_state();
  const int32_t before = s.current_slot;
  try {
    load_routine(call);
    const Entry entry = find_entry(call, offset);
    check_parameters(op, call, entry);
    return entry;
  } catch (const mexception&) {
    s.current_slot = before;
    throw;
  }
}

// DO (10), $$ without (202) and with (203) an actual list.
bool call(RunState& r, CallRecord* record, uint8_t op) {
  const int32_t offset = offset_of(*record);
  StackFrame& caller = *rt_frame_current();
  kvr_runtime_save_routine(caller);
  InterpreterState& s = kvr_runtime_state();
  const int32_t before = s.current_slot;
  const Entry entry = load_entry(*record, offset, op);
  StackFrame* frame;
  try {
    frame = rt_func_stack_push();
  } catch (const mexception&) {
    s.current_slot = before;
    throw;
  }
  const bool extrinsic = op != kvr_op_byte(Opcode::op_do_call);
  // label+offset binds no parameters.
  frame->pending_call = offset >= 0 ? nullptr : rt_var_at(record);
  frame->kind = extrinsic ? fk_extrinsic : fk_do;
  frame->extrinsic = extrinsic ? 1 : 0;
  set_place(*frame, *record, offset);
  frame->caller_tape_pos = r.tape->read_pos;
  frame->caller_tape_length = r.tape->length;
  kvr_runtime_save_routine(*frame);
  // An extrinsic function gives $TEST back as it found it.
  if (extrinsic) kvr_f_test_keep();
  s.code_offset = entry.line;
  const bool formals = kvr_runtime_line_kind() == kvr_op_byte(Opcode::op_formals_begin);
  kvr_runtime_put_line(r, *frame);
  kvr_runtime_reset_stacks();
  if (!formals) kvr_debug_place(0);
  return true;
}

// GOTO: the level stays, its line is replaced, and its FOR loops end with the line.
bool go_to(RunState& r, CallRecord* record) {
  kvr_runtime_count_line(r);
  if (rt_frame_level() == r.entry_level) rt_raise_kind(ek_command, kModule, cl_goto_entry_level, entry_text(*record));
  const int32_t offset = offset_of(*record);
  StackFrame& frame = *rt_frame_current();
  const Entry entry = load_entry(*record, offset, kvr_op_byte(Opcode::op_goto));
  frame.pending_call = nullptr;
  kvr_runtime_util_pop_all_nested(&frame);
  kvr_runtime_save_routine(frame);
  set_place(frame, *record, offset);
  if (frame.kind == fk_xecute) frame.goto_lines = 1;
  frame.trap_line = 0;
  kvr_runtime_state().code_offset = entry.line;
  if (kvr_runtime_line_kind() == kvr_op_byte(Opcode::op_formals_begin)) return kvr_runtime_quit(r, 224, nullptr);
  if (frame.dot_level > 0 && !kvr_runtime_find_block_line(frame)) return kvr_runtime_quit(r, 224, nullptr);
  kvr_runtime_put_line(r, frame);
  kvr_runtime_reset_stacks();
  kvr_debug_place(0);
  return true;
}

[[noreturn]] void raise_bad_code() { rt_raise_kind(ek_bytecode, kModule, cl_record); }

// The routine that handles an unknown Z command or $Z function, and a record to call
// its label (the name in upper case).
CallRecord* z_record(const char* prefix) {
  const Value* label = upper_case(rt_stack_pop());
  const Value* routine = kvr_runtime_find_z_routine(rt_var_push_cstr(prefix), label);
  return new_record(label, nullptr, nullptr, routine);
}

}  // namespace

bool kvr_runtime_quit(RunState& r, uint8_t op, const Value* value) {
  StackFrame& frame = *rt_frame_current();
  const int level = rt_frame_level();
  if (frame.trap_flag && !rt_error_state().ecode.empty() && level >= r.entry_level) {
    if (!kvr_runtime_trap_pending(r.entry_level)) return kvr_runtime_trap_end(r);
    kvr_runtime_unwind(r);
    return kvr_op_trap(r);
  }
  const bool with_value = op == kvr_op_byte(Opcode::op_quit_value);
  if (frame.for_list) {
    // QUIT ends the innermost loop and the rest of its line.
    if (with_value) rt_raise_kind(ek_command, kModule, cl_quit_value);
    kvr_runtime_util_pop_nested();
    return kvr_runtime_end_of_line(r);
  }
  if (level == r.entry_level) {
    if (with_value) rt_raise_kind(ek_command, kModule, cl_quit_value);
    kvr_f_frame_text_set(nullptr);
    return false;
  }
  const int32_t kind = frame.kind;
  const bool routine_lines = frame.goto_lines != 0;
  const std::size_t depth = std::size_t(frame.saved_eval_depth);
  kvr_runtime_leave_level(r);
  // Operands the caller had pushed before the call are there again; nothing else is.
  rt_stack_set_depth(depth);
  kvr_runtime_resume_routine(true);
  switch (kind) {
    case fk_do:
      if (with_value) rt_raise_kind(ek_command, kModule, cl_quit_value);
      break;
    case fk_extrinsic:
      if (op == kvr_op_byte(Opcode::op_quit)) rt_raise_kind(ek_command, kModule, cl_quit_no_value);
      rt_stack_push(with_value ? value : rt_var_push_bytes(0, nullptr));
      break;
    case fk_xecute:
      if (with_value) rt_raise_kind(ek_command, kModule, cl_quit_value);
      // Running off the routine is a QUIT once a GOTO took the level into one.
      if (op == kvr_op_byte(Opcode::op_end_of_routine) && !routine_lines)
        rt_raise_kind(ek_bytecode, kModule, cl_quit_kind);
      break;
    default:
      rt_raise_kind(ek_bytecode, kModule, cl_quit_kind);
  }
  kvr_debug_place(1);
  return true;
}

bool kvr_op_call_record(RunState&) {
  const Value* parts[3];
  rt_stack_pop_n(3, parts);
  rt_stack_push(rt_var_at(new_record(optional(parts[0]), nullptr, optional(parts[1]), optional(parts[2]))));
  return true;
}

bool kvr_op_call_record_offset(RunState&) {
  const Value* parts[4];
  rt_stack_pop_n(4, parts);
  rt_stack_push(
      rt_var_at(new_record(optional(parts[0]), optional(parts[1]), optional(parts[2]), optional(parts[3]))));
  return true;
}

bool kvr_op_arg_absent(RunState&) {
  append_actual(as_record(rt_stack_top()), kAbsent, nullptr);
  return true;
}

bool kvr_op_arg_value(RunState&) {
  const Value* actual = pop_value();
  append_actual(as_record(rt_stack_top()), kByValue, actual);
  return true;
}

bool kvr_op_arg_reference(RunState&) {
  const Value* actual = rt_stack_pop();
  if (actual != nullptr && rt_var_is_string(actual) && !kvr_parser_is_name(actual))
    raise_syntax(sw_name_required, cl_name, actual);
  append_actual(as_record(rt_stack_top()), kByReference, actual);
  return true;
}

// The end of an actual list, its count in the operand: "()" is a list too, of none.
// Anywhere else the op only steps over its byte.
bool kvr_op_actuals_end(RunState& r) {
  tape_skip(r, 1);
  if (rt_stack_depth() < sizeof(const Value*)) return true;
  const Value* top = rt_stack_top();
  if (top != nullptr && rt_var_kind(top) == vk_call) {
    CallRecord* record = as_record(top);
    if (record->count < 0) record->count = 0;
  }
  return true;
}

bool kvr_op_check_name(RunState&) {
  const Value* text = pop_value();
  if (!rt_var_is_string(text) || !kvr_parser_is_name(text)) raise_syntax(sw_name_required, cl_name, text);
  rt_stack_push(text);
  return true;
}

bool kvr_op_check_label(RunState&) {
  const Value* text = rt_var_string_of(pop_value());
  if (!kvr_parser_is_label(text)) raise_syntax(sw_label_reference_expected, cl_label, text);
  rt_stack_push(text);
  return true;
}

bool kvr_op_do_call(RunState& r) { return call(r, pop_record(), kvr_op_byte(Opcode::op_do_call)); }

bool kvr_op_do_call_if(RunState& r) {
  const Value* condition = rt_stack_pop();
  CallRecord* record = pop_record();
  if (condition != nullptr && rt_oper_truth(kvr_runtime_util_get(condition)))
    return call(r, record, kvr_op_byte(Opcode::op_do_call));
  kvr_runtime_reset_stacks();
  return true;
}

bool kvr_op_extrinsic(RunState& r) { return call(r, pop_record(), kvr_op_byte(Opcode::op_extrinsic)); }

bool kvr_op_extrinsic_args(RunState& r) { return call(r, pop_record(), kvr_op_byte(Opcode::op_extrinsic_args)); }

bool kvr_op_goto(RunState& r) { return go_to(r, pop_record()); }

bool kvr_op_goto_if(RunState& r) {
  const bool holds = rt_oper_truth(pop_value());
  CallRecord* record = pop_record();
  if (holds) return go_to(r, record);
  kvr_runtime_reset_stacks();
  return true;
}

bool kvr_op_quit(RunState& r) { return kvr_runtime_quit(r, kvr_op_byte(Opcode::op_quit), nullptr); }

bool kvr_op_quit_value(RunState& r) {
  const Value* value = pop_value();
  return kvr_runtime_quit(r, kvr_op_byte(Opcode::op_quit_value), value);
}

bool kvr_op_end_of_routine(RunState& r) {
  return kvr_runtime_quit(r, kvr_op_byte(Opcode::op_end_of_routine), nullptr);
}

bool kvr_op_zfunc(RunState&) {
  rt_stack_push(rt_var_at(z_record("%ZFUNC")));
  return true;
}

bool kvr_op_zcmd(RunState&) {
  rt_stack_push(rt_var_at(z_record("%ZCMD")));
  return true;
}

bool kvr_op_write_mnemonic(RunState& r) {
  const int n = tape_u8(r);
  const int count = n > 0 ? n - 1 : 0;
  if (count > kMaxCallActuals) raise_bad_code();
  const Value* values[kMaxCallActuals];
  rt_stack_pop_n(std::size_t(count), values);
  const Value* name = rt_stack_pop();
  const std::string_view space = rt_counted_name(rt_dev_current()->mnemonic_space);
  if (space.empty()) rt_raise_mcode(kNoMnemonicSpace, ek_mnemspace, kModule, cl_mnemonic_space, name);
  CallRecord* record =
      new_record(upper_case(name), nullptr, nullptr, rt_var_push_bytes(space.size(), space.data()));
  if (n > 0) record->count = 0;
  for (int i = 0; i < count; ++i) append_actual(record, kByValue, kvr_runtime_util_get(values[i]));
  return call(r, record, kvr_op_byte(Opcode::op_do_call));
}

}  // namespace kovra
