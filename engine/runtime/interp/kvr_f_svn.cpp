/*
 * Answers special variables from the stack frames, the process id and the local-variable area,
 * pushing each result as an integer. $TEST is inherited: a slot of 0 defers to the level below, so
 * a plain write changes the slot a read finds, or level 0's.
 */
#include "engine/runtime/interp/kvr_f_svn.h"

#include "engine/runtime/interp/rt_frame.h"
#include "platform/process.h"

namespace kovra {

namespace {

// The $TEST slot of a frame: 0 none of its own, 1 false, 2 true.
constexpr int32_t kTestFalse = 1;
constexpr int32_t kTestTrue = 2;

int32_t slot_of(bool truth) { return truth ? kTestTrue : kTestFalse; }

}  // namespace

bool kvr_f_test_get() {
  for (int level = rt_frame_level(); level >= 0; --level) {
    const int32_t slot = rt_frame_at(level)->test_slot;
    if (slot != 0) return slot == kTestTrue;
  }
  return false;
}

const Value* kvr_f_test() { return rt_var_push_int(kvr_f_test_get() ? 1 : 0); }

void kvr_f_test_set(bool truth) {
  // Stopping at level 0 leaves a frame to write even when no slot is set. With slots 0, 2, 0 at
  // levels 0 to 2, level 1 is written.
  int level = rt_frame_level();
  while (level > 0 && rt_frame_at(level)->test_slot == 0) --level;
  rt_frame_at(level)->test_slot = slot_of(truth);
}

void kvr_f_test_keep() { rt_frame_current()->test_slot = slot_of(kvr_f_test_get()); }

void kvr_f_test_set_level(const Value* v) {
  const StringStackMark mark;
  rt_frame_current()->test_slot = slot_of(rt_var_int32(rt_var_int_of(v)) != 0);
}

const Value* kvr_f_stack_level() { return rt_var_push_int(rt_frame_level()); }

const Value* kvr_f_quit() { return rt_var_push_int(rt_frame_current()->extrinsic != 0 ? 1 : 0); }

const Value* kvr_f_job() { return rt_var_push_int(int32_t(platform_process_id())); }

const Value* kvr_f_storage() {
  const LocalVarsMemory& area = dynmem_local_area();
  return rt_var_push_int64(int64_t(area.header->size) - int64_t(area.header->in_use));
}

void kvr_f_frame_text_set(const Value* text) {
  StackFrame* frame = rt_frame_current();
  Value* old = frame->kept_source;
  frame->kept_source = text != nullptr ? rt_var_heap_copy(text) : nullptr;
  // Freed only after the copy is made, so the text passed in may be the old one itself.
  if (old != nullptr && old != rt_var_shared_empty()) rt_var_heap_free(old);
}

}  // namespace kovra
