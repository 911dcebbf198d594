/*
 * Defines the zero-initialised operand stack and the two raises its inline push and pop functions
 * call.
 */
#include "engine/core/rt_stack.h"

#include "engine/core/rt_error.h"
#include "platform/program_image.h"

namespace kovra {

KOVRA_LARGE_ZEROED EvalStack g_eval_stack{};

void rt_stack_raise_error() { rt_raise_kind(ek_command, "rt_stack", 36); }

void rt_stack_raise_full() { rt_raise_kind(ek_stacklimit, "rt_stack", 52); }

}  // namespace kovra
