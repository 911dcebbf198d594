// M errors in the stack frames: the M place of an error and its $ECODE item in the
// frames (the runtime's part of every raise, installed into core's slots), the errors of
// the ZTRAP command and of SET $ECODE, and SET $ECODE="".
#pragma once

#include <string>

#include "engine/core/rt_var.h"

namespace kovra {

// The M place of the nearest level from the current one down that is no XECUTE
// (":label+offset^routine:"); empty in direct mode (level 0).
std::string rt_error_frames_place();

// The ZTRAP command's error: "<Z" and the first 32 bytes of the value's text, ">".
void rt_error_ztrap(const Value* value);
// SET $ECODE to a non-empty value: ECODETRAP, with $ECODE exactly that value.
void rt_error_ecode(const Value* value);
// Record, then throw `mexception`.
[[noreturn]] void rt_raise_ztrap(const Value* value);
[[noreturn]] void rt_raise_ecode(const Value* value);

// SET $ECODE="": $ECODE empty, the frames' $STACK items freed, the trap flag cleared.
void rt_error_clear();

}  // namespace kovra
