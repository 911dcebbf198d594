// $QLENGTH, $QSUBSCRIPT and SET $QSUBSCRIPT: the parts of a reference text.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// $QLENGTH(ref): the number of subscripts of the reference text.
const Value* rt_func_qsubscript_length(const Value* ref);
// $QSUBSCRIPT(ref, n): -1 the environment of a global (else empty), 0 the name (^name,
// ^$name or the bare local name), n >= 1 subscript n as parsed or the empty string.
// FUNCTION for n outside -1..63.
const Value* rt_func_qsubscript_get(const Value* ref, const Value* n);
// SET $QSUBSCRIPT(var, n) = v: the reference text of the old value with part n set to
// v. FUNCTION for n outside -1..63, for an empty name and for the names "^" and "^$".
const Value* rt_func_qsubscript_set(const Value* old, const Value* n, const Value* v);

}  // namespace kovra
