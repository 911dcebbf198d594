// $TEXT: a line of a routine's source by label and offset, read from the source global
// ROUTINE when the routine has one there, else from the kept line texts of its compiled
// object. The naked indicator stays as it was.
#pragma once

#include "engine/core/rt_counted_name.h"
#include "engine/core/rt_var.h"

namespace kovra {

struct CallRecord;

// $TEXT(entry), the entry as op 200 made it: the line (a routine alone, ^R, is its
// first line), the routine's name for +0, or the empty string for a missing label, a
// line past the end, a routine without source or kept texts, and an empty routine name.
// The routine defaults to the current one (in its namespace), the namespace to the
// current one; a % routine is read from %SYS. ,M5, for a negative offset, ,M26, for an
// unknown namespace; a routine that is not there leaves the error state as it was.
const Value* rt_func_text_line(const CallRecord& entry);

// The same for a frame's place (label empty: none), for $STACK's MCODE and the frames'
// error places.
const Value* rt_func_text_frame_line(const CountedName& label, int offset, const CountedName& routine,
                                     const CountedName& nspace);

}  // namespace kovra
