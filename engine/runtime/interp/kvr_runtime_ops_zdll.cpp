// $ZDLL: the arguments fetched and handed to the library calls; an M error that the
// library's calls into the engine recorded (and only reported to the library as a code)
// is raised again at the call once the library has returned.
#include <array>

#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/zdll/rt_zdll.h"

namespace kovra {

bool kvr_op_zdll(RunState& r) {
  const uint8_t count = tape_u8(r);
  std::array<const Value*, 255> args;
  // The last argument is on top.
  for (int i = count - 1; i >= 0; --i) args[i] = pop_value();
  const uint64_t errors = rt_error_count_get();
  push_result(rt_zdll_function(count, args.data()));
  const ErrorState& state = rt_error_state();
  if (!state.ecode.empty() && rt_error_count_get() != errors) {
    rt_error_count_next();
    rt_error_throw(state.kind, "rt_zdll", 0);
  }
  return true;
}

}  // namespace kovra
