// Handlers of process control: HANG, JOB, $ZPARENT and $ZCHILD.
#include <algorithm>

#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/process/rt_proc.h"

namespace kovra {

bool kvr_op_hang(RunState&) {
  rt_hang(pop_value());
  return cut_and_go_on();
}

// JOB: the call record, n job parameters (null: an empty position) and the time-out
// (null: none); only the first three parameters mean something.
bool kvr_op_job(RunState& r) {
  const int count = tape_u8(r);
  const Value* timeout = rt_stack_pop();
  const Value* params[opcode_layout::kMaxJobParams];
  rt_stack_pop_n(std::size_t(count), params);
  const Value* call = rt_stack_pop();
  if (call == nullptr || rt_var_kind(call) != vk_call) rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode, call);
  const Value* used[kJobParamSlots] = {};
  for (int i = 0; i < count && i < kJobParamSlots; ++i) used[i] = params[i] ? kvr_runtime_util_get(params[i]) : nullptr;
  rt_job_command(*reinterpret_cast<const CallRecord*>(call), std::min(count, kJobParamSlots), used,
                 timeout ? kvr_runtime_util_get(timeout) : nullptr);
  return cut_and_go_on();
}

bool kvr_op_zparent(RunState&) { return push_result(rt_job_parent()); }
bool kvr_op_zchild(RunState&) { return push_result(rt_job_child()); }

}  // namespace kovra
