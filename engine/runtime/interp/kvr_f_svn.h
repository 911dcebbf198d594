// Special variables that live in the stack frames and the process: $TEST, $STACK,
// $QUIT, $JOB, $STORAGE, and the source text a level keeps for $STACK.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// $TEST: the truth value of the nearest level, from the current one down, that has one
// of its own (false when none has), pushed as int32 0 or 1.
const Value* kvr_f_test();
bool kvr_f_test_get();
// Stores the truth value in the nearest level that has a $TEST of its own, level 0 when
// none above has.
void kvr_f_test_set(bool truth);
// NEW $TEST: the current level keeps the value in effect as its own.
void kvr_f_test_keep();
// NEW $TEST=value: the current level's own $TEST becomes the value's integer.
void kvr_f_test_set_level(const Value* v);

// $STACK: the current level.
const Value* kvr_f_stack_level();
// $QUIT: 1 when the current level was entered by an extrinsic call, else 0.
const Value* kvr_f_quit();
// $JOB: the process id.
const Value* kvr_f_job();
// $STORAGE: the bytes of the process's local-variable area not in use, as a 64-bit
// integer.
const Value* kvr_f_storage();

// Keeps a heap copy of the text as the current level's source text (its MCODE), the
// old one freed; null clears it.
void kvr_f_frame_text_set(const Value* text);

}  // namespace kovra
