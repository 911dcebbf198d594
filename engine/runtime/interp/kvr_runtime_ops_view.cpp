#include <array>

#include "engine/functions/rt_func_view.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"

namespace kovra {

bool kvr_op_view(RunState& r) {
  const uint8_t count = tape_u8(r);
  std::array<const Value*, 255> args;
  // The last argument is on top.
  for (int i = count - 1; i >= 0; --i) args[i] = pop_value();
  return push_result(rt_func_view_dispatch({args.data(), count}, *r.context));
}

}  // namespace kovra
