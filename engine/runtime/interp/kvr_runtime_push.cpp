// The interpreter's own records on the StringStack: integer slots, SET targets and call
// records. Records read in place sit on pointer-aligned addresses.
#include <new>

#include "engine/runtime/interp/kvr_runtime.h"

namespace kovra {

Value* kvr_runtime_push_svn_target(int32_t code) { return rt_var_push_typed(vk_svn_target, &code, sizeof code); }

FnTarget* kvr_runtime_push_fn_target(int32_t form) {
  auto* target = new (rt_var_reserve_aligned(sizeof(FnTarget))) FnTarget;
  target->header = static_cast<uint16_t>(vk_fn_target);
  target->form = form;
  for (const Value*& arg : target->args) arg = nullptr;
  return target;
}

CallRecord* kvr_runtime_push_call() {
  auto* call = new (rt_var_reserve_aligned(sizeof(CallRecord))) CallRecord;
  call->header = static_cast<uint16_t>(vk_call);
  call->label = call->offset = call->environment = call->routine = nullptr;
  call->count = 0;
  return call;
}

}  // namespace kovra
