/*
 * Defines the slot through which the frames fetch a source line, starting with a fallback that
 * never yields one but raises NOLINE.
 */
#include "engine/runtime/interp/kvr_text_line_upcall.h"

#include "engine/core/rt_error.h"

namespace kovra {

namespace {

const Value* no_routine_line(const CountedName&, int, const CountedName&, const CountedName&) {
  rt_raise_kind(ek_noline, "rt_func_text", 0);
}

}  // namespace

Upcall<const Value*(const CountedName&, int, const CountedName&, const CountedName&)> kvr_text_line{
    "text_line", no_routine_line};

}  // namespace kovra
