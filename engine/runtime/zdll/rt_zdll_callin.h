// M code run for a library through the engine interface: a line (XECUTE), an expression,
// an extrinsic function and a DO, nested inside the command that called the library, at
// the level of that command. The calling level's place, marks and routine come back as
// they were; M code run this way sees no $ETRAP of its callers, so an error comes back
// to the library as a code (and stays recorded for $ZDLL to raise again).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/rt_var.h"
#include "engine/runtime/zdll/kovra_zdll.h"

namespace kovra {

// Each returns the interface's code: 0 done; from the kind of the error recorded last,
// 1 for SYNTAX, 4 for UNDEFINED and 5 for any other. With a buffer the result goes
// there: the empty string after an error.
int32_t rt_zdll_run_line(const Value* code);
int32_t rt_zdll_run_expression(const Value* text, kovra_value* buffer);
// The expression's value as its text, run in the same way for a look from outside the
// running code (the inter-job debugger's evaluation): HALT or a terminate request inside
// it is an error like any other. None after an error, which stays recorded.
std::optional<std::string> rt_zdll_evaluate_text(const Value* text);
// `reference` is the entry reference text (label^routine, label+offset^routine, ...);
// with a buffer an extrinsic function call, without one a DO. A reference that is no
// entry reference, or one with an offset that the call may not have, gives 1.
int32_t rt_zdll_run_call(const Value* reference, int32_t count, const Value* const* args, kovra_value* buffer);

}  // namespace kovra
