/*
 * Manages the stack frames of M levels and the heap texts they own. Push claims the next frame and
 * resets it, and pop frees its variables and steps back. While $ECODE is not empty, pop leaves the
 * error information of departed levels in place, and info_top remembers how far up it reaches
 * until it is cleared. Frames lie in the process context; without the instance a single static
 * frame serves as level 0. Texts are malloc blocks, except for one shared empty value that must
 * not be freed.
 */
#include "engine/runtime/interp/rt_frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_stack.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_name_context.h"
#include "engine/storage/shared/db_process_context_release.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/runtime/interp/rt_frame_release.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/core/rt_var.h"

namespace kovra {

// Only entering and leaving a level changes the current frame: both clear this.
StackFrame* g_current_frame = nullptr;

namespace {

// info_top bounds the search for error information and can lie above the current level; deepest
// bounds the final release and does not shrink on pop.
struct FrameState {
  int info_top = 0;
  int level_limit = -1;  // FrameCount - 1, read on first use
  int deepest = 0;       // the highest level entered: those above were never used
  StackFrame lone{};     // level 0 of a process without the instance
};

FrameState& frames() {
  static FrameState state;
  return state;
}

int level_limit() {
  // A limit of 0 makes any push raise STACKLIMIT, as the lone frame has nothing above it. With 100
  // frames the limit is 99, the highest level that can be entered.
  if (!shm_server_block_held()) return 0;
  FrameState& s = frames();
  if (s.level_limit < 0) s.level_limit = shm_get_process_context()->frame_count - 1;
  return s.level_limit;
}

bool ecode_empty() { return rt_error_state().ecode.empty(); }

// Setting the pointer to null lets the same slot be freed again later without harm.
void free_text(Value*& text) {
  rt_var_heap_free(text);
  text = nullptr;
}

// The frame's error information: kind, $ECODE item, PLACE, MCODE.
void free_info(StackFrame& frame) {
  frame.info_kind = 0;
  free_text(frame.ecode_item);
  free_text(frame.place);
  free_text(frame.mcode);
}

void free_trees(StackFrame& frame) {
  rt_frame_locals_changed();
  LocalVarsMemory& area = dynmem_local_area();
  // The roots are taken by address so that each is reset in the frame itself once its tree is
  // gone.
  for (int32_t* root : {&frame.new_tree, &frame.kept_tree, &frame.link_tree, &frame.var_tree}) {
    dynmem_free_tree(area, *root);
    *root = kNullOffset;
  }
}

// What a level holds on the heap, whether it is in use or was left.
void free_level(StackFrame& frame) {
  kvr_runtime_util_pop_all_nested(&frame);
  free_info(frame);
  for (Value** text : {&frame.kept_source, &frame.etrap, &frame.naked_copy}) free_text(*text);
}

// A zero length header with no bytes after it. Many slots may point here at once, so it must not
// be written to.
alignas(8) unsigned char g_shared_empty[2] = {0, 0};

}  // namespace

// ---- levels --------------------------------------------------------------------------

int rt_frame_level() { return rt_name_utils_context().frame_level; }

StackFrame* rt_frame_at(int level) {
  if (!shm_server_block_held()) return &frames().lone;
  return reinterpret_cast<StackFrame*>(process_context_frame(shm_get_process_context(), level));
}

StackFrame* rt_frame_current_find() {
  // The lone frame is not put in g_current_frame, so a process context gained later is found on
  // the next call.
  if (!shm_server_block_held()) return &frames().lone;
  g_current_frame = rt_frame_at(rt_frame_level());
  return g_current_frame;
}

int rt_func_stack_info_top() { return frames().info_top; }

StackFrame* rt_func_stack_push() {
  ProcessContext& context = rt_name_utils_context();
  // Checked before anything changes, so a refused push leaves the current level as it was.
  if (context.frame_level >= level_limit()) rt_raise_kind(ek_stacklimit, "rt_func_stack", 143);
  dynmem_local_area_open();
  // Read before the level goes up, since the current frame is the caller's only until then.
  const int32_t caller_estack = rt_frame_current()->estack;
  const int level = ++context.frame_level;
  g_current_frame = nullptr;
  FrameState& s = frames();
  s.info_top = std::max(s.info_top, level);
  s.deepest = std::max(s.deepest, level);

  StackFrame& f = *rt_frame_at(level);
  dynmem_init_roots(f);
  f.label = f.routine = f.nspace = CountedName{};
  f.line_offset = 0;
  f.extrinsic = 0;
  f.test_slot = 0;
  f.kind = fk_none;
  f.caller_tape_pos = 0;
  f.caller_tape_length = 0;
  f.trap_line = 0;
  f.caller_routine = f.caller_namespace = CountedName{};
  f.caller_crc = 0;
  f.dot_level = 0;
  f.goto_lines = 0;
  f.caller_code_offset = kvr_runtime_state().code_offset;
  f.pending_call = nullptr;
  f.estack = caller_estack + 1;
  // Freed whatever $ECODE holds: an XECUTE level's error information has its own copy of the
  // source in mcode.
  free_text(f.kept_source);
  // While $ECODE is not empty a frame above the level keeps what $STACK reports.
  if (ecode_empty()) free_info(f);
  // Pop does not free a level's $ETRAP, so the text of the frame's previous use may still be here.
  free_text(f.etrap);
  f.trap_flag = 0;
  // The indicator of a level starts as none of its own.
  free_text(f.naked_copy);
  return &f;
}

void rt_func_stack_pop() {
  ProcessContext& context = rt_name_utils_context();
  StackFrame& f = *rt_frame_current();
  // Level 0 cannot be left; only its nested entries and kept source go, and its variables stay.
  if (context.frame_level == 0) {
    kvr_runtime_util_pop_all_nested(&f);
    free_text(f.kept_source);
    return;
  }
  // Undoes the save made by push, so the caller goes on from its own code offset.
  kvr_runtime_state().code_offset = f.caller_code_offset;
  free_trees(f);
  kvr_runtime_util_pop_all_nested(&f);
  --context.frame_level;
  g_current_frame = nullptr;
  f.trap_flag = 0;
  free_text(f.naked_copy);
  // With $ECODE set, the information, the source and info_top all stay, so rt_func_stack_free_info
  // can still reach them.
  if (ecode_empty()) {
    free_info(f);
    free_text(f.kept_source);
    frames().info_top = context.frame_level;
  }
}

void rt_frames_release() {
  FrameState& s = frames();
  // The frames lie in the process context, so their texts must be freed before it is released at
  // the end. Levels above deepest were never entered and are skipped.
  if (ProcessContext* context = g_process_context)
    for (int level = 0; level <= s.deepest && level < context->frame_count; ++level)
      free_level(*reinterpret_cast<StackFrame*>(process_context_frame(context, level)));
  free_level(s.lone);
  // This also sets level_limit back to -1, so the next process context's frame count is read
  // afresh.
  s = FrameState{};
  g_current_frame = nullptr;
  // The area lies in the record: the next use formats the new record's.
  g_open_local_area = nullptr;
  rt_frame_locals_changed();
  kvr_runtime_state_release();
  shm_process_context_release();
}

// ---- error information -----------------------------------------------------------------

void rt_error_set_frame_ecode(const char* text, std::size_t length) {
  StackFrame& f = *rt_frame_current();
  // The copy is made before the old item is freed, so a failed allocation leaves the frame with a
  // valid item.
  Value* copy = rt_var_heap_bytes(text, length);
  rt_var_heap_free(f.ecode_item);
  f.ecode_item = copy;
  rt_error_mark_frames();
}

void rt_error_mark_frames() {
  const int level = rt_frame_level();
  for (int l = 0; l <= level; ++l) {
    StackFrame* f = rt_frame_at(l);
    // Levels that already have information keep it, so a later error does not overwrite what an
    // earlier one recorded for them.
    if (f->info_kind == 0) rt_error_build_stack(f);
  }
}

void rt_error_build_stack(StackFrame* frame) {
  frame->info_kind = frame->kind;
  free_text(frame->place);
  free_text(frame->mcode);
  if (frame->kind == fk_xecute) {
    frame->place = rt_var_heap_bytes("@", 1);
    // The text is copied because the frame frees kept_source and mcode separately.
    frame->mcode = frame->kept_source ? rt_var_heap_copy(frame->kept_source) : rt_var_shared_empty();
    return;
  }
  char place[kPlaceTextSize];
  frame->place = rt_var_heap_bytes(place, rt_func_stack_place(frame, place));
  const std::string line = rt_func_stack_source_text(frame);
  frame->mcode = rt_var_heap_bytes(line.data(), line.size());
}

void rt_func_stack_free_info() {
  FrameState& s = frames();
  const int level = rt_frame_level();
  // After an error at level 5 and a return to level 2, info_top is still 5: levels 0 to 5 lose
  // their information, levels 3 to 5 also their kept source, and info_top becomes 2.
  for (int l = 0; l <= s.info_top; ++l) {
    StackFrame& f = *rt_frame_at(l);
    free_info(f);
    if (l > level) free_text(f.kept_source);
  }
  s.info_top = level;
}

// The saved top may be lower than the present level, whose frames must stay within the range that
// is cleared.
void rt_func_stack_restore_top(int saved) { frames().info_top = std::max(saved, rt_frame_level()); }

// ---- heap copies -------------------------------------------------------------------------

Value* rt_var_heap_copy(const Value* v) {
  if (rt_var_is_string(v) && rt_var_string_length(v) == 0) return rt_var_shared_empty();
  const std::size_t size = rt_var_size(v);
  void* block = std::malloc(size);
  if (!block) rt_raise_kind(ek_memory, "rt_naked", 0);
  rt_var_copy_to(v, block);
  return rt_var_at(block);
}

// Three bytes take a block of five: a two-byte length header holding 3, then the text. Longer
// input is cut at kMaxStringLength without an error, and the caller owns the result.
Value* rt_var_heap_bytes(const char* bytes, std::size_t length) {
  if (length == 0) return rt_var_shared_empty();
  length = std::min<std::size_t>(length, kMaxStringLength);
  auto* block = static_cast<unsigned char*>(std::malloc(2 + length));
  if (!block) rt_raise_kind(ek_memory, "rt_naked", 0);
  const uint16_t header = uint16_t(length);
  std::memcpy(block, &header, sizeof header);
  std::memcpy(block + 2, bytes, length);
  return rt_var_at(block);
}

void rt_var_heap_free(Value* v) {
  // The shared empty value is static storage, so passing it to std::free would be undefined
  // behaviour.
  if (v && v != rt_var_shared_empty()) std::free(v);
}

Value* rt_var_shared_empty() { return rt_var_at(g_shared_empty); }

}  // namespace kovra
