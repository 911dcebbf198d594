// Stack frames: one per DO, $$ and XECUTE level of the process, kept in the
// ProcessContext; entering and leaving a level, and $STACK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/rt_counted_name.h"
#include "engine/core/rt_var.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_server_block.h"

namespace kovra {

enum FrameKind : int32_t { fk_none = 0, fk_do = 1, fk_extrinsic = 2, fk_xecute = 3 };

struct ForRecord;

// Texts kept in a frame (ecode_item, place, mcode, kept_source, etrap) are null, a heap
// Value from rt_var_heap_copy, or the shared empty value, which is never freed.
struct StackFrame {
  int32_t new_tree;       // key-tree roots of the level's local variables (null offset: none)
  int32_t kept_tree;
  int32_t link_tree;
  int32_t new_all;        // 1 after an argumentless NEW
  int32_t var_tree;
  ForRecord* for_list;    // newest FOR record of the level
  CountedName label;      // the place: label, routine and its namespace
  CountedName routine;
  CountedName nspace;
  int32_t estack;         // $ESTACK
  int32_t line_offset;    // of the current line from the label
  int32_t extrinsic;      // 1 when the caller expects a value
  int32_t test_slot;      // 0 none of its own, 1 false, 2 true
  int32_t kind;           // FrameKind
  int32_t caller_tape_pos;
  int32_t caller_tape_length;
  int32_t trap_line;      // 1 while the level's line on the tape is its $ETRAP code
  Value* kept_source;     // source of an XECUTE or direct-mode line
  CountedName caller_routine;
  CountedName caller_namespace;
  int32_t caller_code_offset;
  uint32_t caller_crc;
  Value* pending_call;    // call record whose parameters are still to be bound
  int32_t dot_level;
  int32_t goto_lines;     // 1 once a GOTO made an XECUTE level run routine lines
  StackMark saved_string_top;
  int32_t saved_eval_depth;
  Value* ecode_item;      // error information kept for $STACK while $ECODE is not empty
  Value* place;
  Value* mcode;
  int32_t trap_flag;      // 1 while the level runs its $ETRAP
  int32_t info_kind;      // the kind when the error information was built, else 0
  Value* etrap;           // the level's own $ETRAP, null when it has none
  Value* naked_copy;      // the level's own naked indicator, null when none
};
// The ProcessContext lays its frames out by this size, every one on an 8-byte boundary.
static_assert(sizeof(StackFrame) == kStackFrameSize);
static_assert(alignof(StackFrame) <= 8);

// How the process was started ($STACK(0)); set by start-up.
enum StartMode : int32_t {
  sm_unknown = 0, sm_console = 1, sm_telnet = 2, sm_std = 3, sm_job = 4, sm_jobtcp = 5, sm_quit_mono = 6,
  sm_mono = 7,
};
void rt_func_stack_set_start_mode(int32_t mode);

// ---- the local-variable area (rt_frame_area.cpp) -------------------------------------

// Formats the process's area once (`Storage` bytes) and resets frame 0's roots; later
// calls return at once. The process must hold the ServerBlock.
void dynmem_local_area_open();
// The process's area, opened on first use.
extern LocalVarsMemory* g_open_local_area;
inline LocalVarsMemory& dynmem_local_area() {
  if (g_open_local_area == nullptr) dynmem_local_area_open();
  return *g_open_local_area;
}
// The area where a node kept since its last opening lies (a name site whose entry holds):
// open, since closing it changes the locals' generation; no check on the way.
inline LocalVarsMemory& dynmem_local_area_opened() { return *g_open_local_area; }
// A frame's four key-tree roots become the null offset, its NEW-all flag and FOR list
// clear, its saved marks the current StringStack top and EvalStack depth.
void dynmem_init_roots(StackFrame& frame);

// The generation of the local variables' layout: it changes whenever a node may have
// left a level's trees or a name may have changed the level that owns it (a level
// entered or left, roots reset, NEW in its forms, a by-reference link, a removal). A
// node found by name may be used again without a search while it is unchanged; a value
// stored into a node or a node added leaves it as it is.
extern uint64_t g_locals_generation;
inline uint64_t rt_frame_locals_generation() { return g_locals_generation; }
inline void rt_frame_locals_changed() { ++g_locals_generation; }

// ---- levels ---------------------------------------------------------------------------

// The frames live in the ProcessContext once the process holds the ServerBlock; before
// that (tools, tests) the process has level 0 alone, in a frame of its own.
int rt_frame_level();
StackFrame* rt_frame_at(int level);
// The current level's frame, found once after each change of level (the frames lie at
// fixed places in the ProcessContext, which lives as long as the process).
extern StackFrame* g_current_frame;
StackFrame* rt_frame_current_find();
inline StackFrame* rt_frame_current() {
  return shm_server_block_held() && g_current_frame != nullptr ? g_current_frame : rt_frame_current_find();
}
// The highest level whose frame may still hold error information ($STACK(-1)).
int rt_func_stack_info_top();

// Enters a new level (STACKLIMIT at FrameCount - 1, level unchanged) and returns it:
// its ordinary fields cleared, the interpreter's code offset, the StringStack top and
// the EvalStack depth saved, $ESTACK one above the caller's. The error information of
// an earlier error stays while $ECODE is not empty.
StackFrame* rt_func_stack_push();
// Leaves the current level: the code offset put back, its local-variable trees, FOR
// records and naked copy freed, its error information too unless $ECODE is not empty.
// At level 0 only its FOR records and kept source go.
void rt_func_stack_pop();

// $STACK(level) (item null) and $STACK(level,item); pushed on the StringStack.
const Value* rt_func_stack_get(const Value* level, const Value* item);
const Value* rt_func_stack_start_mode();
// The place text (label+offset^routine) of a frame into a buffer of kPlaceTextSize.
inline constexpr std::size_t kPlaceTextSize = 160;
std::size_t rt_func_stack_place(const StackFrame* frame, char* buffer);
// The frame's kept source text, else the source line of its place.
const Value* rt_func_stack_mcode(const StackFrame* frame);
// The source line of the frame's place; empty when it cannot be read. The error state
// and the StringStack are as they were before.
std::string rt_func_stack_source_text(const StackFrame* frame);

// The $ECODE item of the error being raised into the current frame, then the error
// information of every frame that has none (the recorders call these).
void rt_error_set_frame_ecode(const char* text, std::size_t length);
void rt_error_mark_frames();
// A frame's error information: PLACE and MCODE as they stand now.
void rt_error_build_stack(StackFrame* frame);
// SET $ECODE="": the error information of every frame goes.
void rt_func_stack_free_info();
// Puts back an information top saved earlier (never below the level).
void rt_func_stack_restore_top(int saved);

// Heap copies of values for texts that outlive the StringStack.
Value* rt_var_heap_copy(const Value* v);
// A heap string of the bytes (at most 32767), without the StringStack.
Value* rt_var_heap_bytes(const char* bytes, std::size_t length);
void rt_var_heap_free(Value* v);
// The shared empty value: never freed.
Value* rt_var_shared_empty();

}  // namespace kovra
