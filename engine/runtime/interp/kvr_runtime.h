// The bytecode interpreter: running compiled M code from an ExecContext's tape, the
// routine slots it reads pool operands from, and the records it builds for the parts of
// the system that DO, $$, JOB and SET work with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/rt_op_lenta.h"
#include "engine/compiler/rt_sym_tab.h"
#include "engine/runtime/interp/kvr_runtime_state.h"
#include "engine/core/rt_var.h"
#include "engine/storage/routines/kvr_routine_object.h"

namespace kovra {

// The two value-stack marks of a caller.
struct StackMarks {
  StackMark string_top;
  std::size_t eval_depth;
};

// What one caller runs: about 33 KB, so callers keep it on the heap, unzeroed
// (kvr_runtime_util_init_context sets it up; the tape is read only up to its length).
struct ExecContext {
  ParserContext* parser;          // its line tape holds the freshly compiled code
  OpLenta tape;                   // the code being run
  StackMarks* marks;              // the caller's marks, passed on by operand fetches
  ParserContext* runtime_parser;  // for compiling at run time (XECUTE, $ETRAP, indirection)
};

enum ExecMode : int {
  em_new_run = 1,   // a direct-mode line: a fresh tape
  em_append = 2,    // a line appended behind the code on the tape
  em_append_2 = 3,  // the same
  em_call = 4,      // an entry reference run as a DO (a JOB's start)
};

// Empty tape; both context pointers to `parser`.
void kvr_runtime_util_init_context(ExecContext& context, ParserContext* parser, StackMarks* marks);

// Runs the compiled line (modes 1 to 3) or the entry reference in `entry_text` (mode
// 4), until the tape is used up or the line ends at the level the run began on. In mode
// 1 `entry_text`, or else the parser's source, is kept as the level's MCODE. An error no
// trap takes leaves as `mexception`, already recorded; `Termination` (HALT, terminate)
// passes untouched. Either way the StringStack top and the EvalStack depth are back at
// their values on entry. Another mode returns at once.
void kvr_runtime_execute(ExecContext& context, int mode, const Value* entry_text);
// The compiled code appended and run as mode 3 does, as an expression (an extrinsic
// call included): when the run ends well, the value on top of the EvalStack as the run
// left it, fetched, is pushed as a new value above the entry marks.
void kvr_runtime_evaluate(ExecContext& context);

// The routine of the current slot kept in a frame as the one its level runs: when the
// level is entered or goes to another routine, and before a call leaves it (also a run
// nested from outside the interpreter, kvr_runtime_lines.cpp).
void kvr_runtime_save_routine(StackFrame& frame);
// That routine current again when the level is returned to: with `check`, EDITED when it
// changed meanwhile; a level with no routine (direct mode) gets a free slot.
void kvr_runtime_resume_routine(bool check);

// Cut both stacks to the marks of the current frame, or to a caller's record.
void kvr_runtime_reset_stacks();
void kvr_runtime_restore_marks(const StackMarks& marks);
// 1 when a frame from the level below the current one down to `level` runs its $ETRAP.
int kvr_runtime_trap_pending(int level);

// ---- routine slots ---------------------------------------------------------------------

// The slot holding the routine (names compared by collation weights), made the current
// and most recently used one; null when no slot holds it.
RoutineSlot* kvr_runtime_find_routine_slot(const Value* routine, const Value* nspace);
// The first free slot in most-recently-used order, else the least recently used one,
// moved to the front of the order. The caller fills it and makes it current.
RoutineSlot* kvr_runtime_take_routine_slot();
// A label text against a label entry of the current slot, for the label table's binary
// search.
int kvr_runtime_compare_label(const Value* label, const LabelEntry& entry);

// ---- interpreter records on the StringStack (STRINGSTACK when full) --------------------

inline constexpr int kMaxCallActuals = opcode_layout::kMaxActualCount;

// An entry reference with its actual parameters (vk_call).
struct CallRecord {
  uint16_t header;
  const Value* label;  // each a Value, or null when absent
  const Value* offset;
  const Value* environment;
  const Value* routine;
  int32_t count;  // actuals; -1 while no actual list was given
  const Value* actuals[kMaxCallActuals];
  uint8_t modes[kMaxCallActuals];  // op_arg_absent, op_arg_value or op_arg_reference
};

// A SET target of function form (vk_fn_target): its form code and up to four operands.
struct FnTarget {
  uint16_t header;
  int32_t form;
  const Value* args[4];
};

// The parts of a text that is one whole entry reference (label+offset^|"env"|routine)
// into the record; false for any other text, whose compile attempt is recorded as an
// error.
bool kvr_runtime_entry_ref(ParserContext& parser, const Value* text, CallRecord& call);

// A vk_svn_target holding a special variable's target code.
Value* kvr_runtime_push_svn_target(int32_t code);
// A vk_fn_target of the form, its operands null.
FnTarget* kvr_runtime_push_fn_target(int32_t form);
// A vk_call with its label, offset, environment, routine and count zeroed.
CallRecord* kvr_runtime_push_call();
// A copy of the Value at a byte offset of the current slot's pool.
const Value* kvr_runtime_push_pool_value(uint16_t offset);
// The same Value in place: for a handler that only looks a name up and keeps no pointer
// to it (the slot may load another routine later).
inline const Value* kvr_runtime_pool_value(uint16_t offset) {
  return rt_var_at(kvr_routine_pool(kvr_runtime_current_slot().object) + offset);
}

// The actual parameters of a mode-4 run, filled by the JOB start-up: values of kind
// vk_none stand for absent ones.
struct JobArguments {
  int32_t count = -1;  // -1: no actual list
  const Value* values[kMaxCallActuals] = {};
};
JobArguments& kvr_runtime_job_arguments();

}  // namespace kovra
