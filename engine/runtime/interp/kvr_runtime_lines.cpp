// Routine lines on the tape: each line of a level is appended where the level's tape
// begins, replacing the one before; the end of a line, dotted blocks and the argumentless
// DO; and the routine a level runs, saved when a call leaves it and made current again
// when the level is returned to.
#include <cstring>

#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_routine_loader.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/interp/kvr_debug_upcalls.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_runtime";
// Place lines of the errors raised here.
constexpr int kLineEdited = 6280;
constexpr int kLineNoLine = 6281;
constexpr int kLineLimit = 6282;

uint32_t slot_crc(const RoutineSlot& slot) { return kvr_load_u32(slot.object + rh_checksum); }

bool same_name(const CountedName& a, const CountedName& b) { return rt_counted_name(a) == rt_counted_name(b); }

const Value* name_value(const CountedName& name) {
  const std::string_view text = rt_counted_name(name);
  return rt_var_push_bytes(text.size(), text.data());
}

// A level without a routine (direct mode) makes a free slot current: the routine it
// returned from stays loaded for the next call, but a DO without a routine finds none.
void detach_routine() {
  InterpreterState& s = kvr_runtime_state();
  if (s.slots[s.current_slot].routine.length == 0) return;
  RoutineSlot* slot = kvr_runtime_take_routine_slot();
  slot->routine.length = 0;
  slot->nspace.length = 0;
  s.current_slot = int32_t(slot - s.slots);
}

// The line record at the current code offset; BYTECODE when none starts there.
const uint8_t* current_record() {
  const uint8_t* object = kvr_runtime_current_slot().object;
  const RoutineHeader h = kvr_routine_header(object);
  const int32_t at = kvr_runtime_state().code_offset;
  if (at < 0 || at + 2 > h.code_size) rt_raise_kind(ek_bytecode, kModule, kLineNoLine);
  const uint8_t* record = kvr_routine_code(object, h) + at;
  const uint16_t size = kvr_load_u16(record);
  if (size < kLineRecordMin || at + size > h.code_size) rt_raise_kind(ek_bytecode, kModule, kLineNoLine);
  return record;
}

// A level that runs routine lines needs its routine in the current slot: a slot dropped
// because the routine changed holds nothing to run.
void require_routine(const StackFrame& frame) {
  if (kvr_runtime_current_slot().routine.length != 0) return;
  const StringStackMark mark;
  rt_raise_kind(ek_edited, kModule, kLineEdited, name_value(frame.routine));
}

// The line after the level's current one: the next one of its dotted block, never one
// with a formal list (both end the level as QUIT does).
bool next_line(RunState& r) {
  StackFrame& frame = *rt_frame_current();
  require_routine(frame);
  ++frame.line_offset;
  if (frame.dot_level > 0 && !kvr_runtime_find_block_line(frame)) return kvr_runtime_quit(r, 224, nullptr);
  const uint8_t* record = current_record();
  if (record[2] == kvr_op_byte(Opcode::op_formals_begin)) return kvr_runtime_quit(r, 224, nullptr);
  // A deeper dotted line is skipped by its op 204 at once: no place to look at.
  const bool deeper = record[2] == kvr_op_byte(Opcode::op_line_level) && record[3] > frame.dot_level;
  kvr_runtime_put_line(r, frame);
  kvr_runtime_reset_stacks();
  if (!deeper) kvr_debug_place(0);
  return true;
}

// The end of an XECUTE level's line: back to the code after the XECUTE.
bool leave_xecute(RunState& r) {
  kvr_runtime_leave_level(r);
  kvr_runtime_resume_routine(true);
  return true;
}

}  // namespace

void kvr_runtime_save_routine(StackFrame& frame) {
  const RoutineSlot& slot = kvr_runtime_current_slot();
  frame.caller_routine = slot.routine;
  frame.caller_namespace = slot.nspace;
  frame.caller_crc = slot.routine.length != 0 ? slot_crc(slot) : 0;
}

void kvr_runtime_resume_routine(bool check) {
  const StackFrame& frame = *rt_frame_current();
  if (frame.caller_routine.length == 0) return detach_routine();
  const RoutineSlot& slot = kvr_runtime_current_slot();
  if (same_name(slot.routine, frame.caller_routine) && same_name(slot.nspace, frame.caller_namespace)) {
    // Still current: the loader would keep the slot as it is.
    const uint32_t crc = slot_crc(slot);
    if (check && crc != 0 && frame.caller_crc != 0 && crc != frame.caller_crc) {
      const StringStackMark mark;
      rt_raise_kind(ek_edited, kModule, kLineEdited, name_value(slot.routine));
    }
    return;
  }
  const StringStackMark mark;
  kvr_runtime_load_routine(name_value(frame.caller_routine), name_value(frame.caller_namespace), check,
                           frame.caller_crc);
}

void kvr_runtime_leave_level(RunState& r) {
  const StackFrame& frame = *rt_frame_current();
  r.tape->read_pos = frame.caller_tape_pos;
  r.tape->length = frame.caller_tape_length;
  rt_func_stack_pop();
}

void kvr_runtime_put_line(RunState& r, const StackFrame& frame) {
  const uint8_t* record = current_record();
  const uint16_t size = kvr_load_u16(record);
  const int32_t at = frame.caller_tape_length;
  const int32_t code = size - 2;
  if (at < 0 || at + code > int32_t(kOpLentaSize) - 1) rt_raise_kind(ek_maxobjcode, kModule, kLineLimit);
  OpLenta& tape = *r.tape;
  std::memcpy(tape.data + at, record + 2, std::size_t(code));
  tape.length = at + code;
  tape.read_pos = at;
  kvr_runtime_state().code_offset += size;
}

bool kvr_runtime_find_block_line(StackFrame& frame) {
  for (;;) {
    const uint8_t* record = current_record();
    if (record[2] != kvr_op_byte(Opcode::op_line_level) || kvr_load_u16(record) < 4) return false;
    const int level = record[3];
    if (level == frame.dot_level) return true;
    if (level < frame.dot_level) return false;
    ++frame.line_offset;
    kvr_runtime_state().code_offset += kvr_load_u16(record);
  }
}

uint8_t kvr_runtime_line_kind() { return current_record()[2]; }

bool kvr_runtime_end_of_line(RunState& r) {
  StackFrame& frame = *rt_frame_current();
  if (frame.trap_line) return kvr_runtime_trap_end(r);
  kvr_runtime_count_line(r);
  if (const ForRecord* loop = frame.for_list) {
    // The argumentless FOR, the commonest at a line's end, goes on at once.
    if (loop->kind == kvr_op_byte(Opcode::op_for_forever)) return kvr_runtime_for_forever_pass(r, frame, *loop);
    if (kvr_runtime_for_continue(r, frame)) return true;
  }
  if (rt_frame_level() == r.entry_level) {
    kvr_f_frame_text_set(nullptr);
    return false;
  }
  if (frame.kind == fk_xecute && !frame.goto_lines) return leave_xecute(r);
  return next_line(r);
}

bool kvr_op_line_level(RunState& r) {
  const uint8_t level = tape_u8(r);
  const StackFrame& frame = *rt_frame_current();
  if (level == frame.dot_level) return true;
  kvr_runtime_reset_stacks();
  // The run's own level has no routine line to go on with.
  if (rt_frame_level() == r.entry_level) return false;
  if (frame.kind == fk_xecute && !frame.goto_lines) return leave_xecute(r);
  return next_line(r);
}

bool kvr_op_do_block(RunState& r) {
  StackFrame& caller = *rt_frame_current();
  require_routine(caller);
  kvr_runtime_save_routine(caller);
  StackFrame& block = *rt_func_stack_push();
  block.label = caller.label;
  block.routine = caller.routine;
  block.nspace = caller.nspace;
  block.line_offset = caller.line_offset + 1;
  block.kind = fk_do;
  block.dot_level = caller.dot_level + 1;
  kvr_runtime_save_routine(block);
  block.caller_tape_pos = r.tape->read_pos;
  block.caller_tape_length = r.tape->length;
  // The block's changes of $TEST end with it.
  kvr_f_test_keep();
  if (!kvr_runtime_find_block_line(block)) return kvr_runtime_quit(r, 224, nullptr);
  kvr_runtime_put_line(r, block);
  kvr_runtime_reset_stacks();
  kvr_debug_place(0);
  return true;
}

}  // namespace kovra
