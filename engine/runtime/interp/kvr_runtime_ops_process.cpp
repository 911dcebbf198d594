// Handlers of process control: HANG, $ZPARENT and $ZCHILD.
#include "engine/runtime/interp/kvr_runtime_ops.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/process/rt_proc.h"

namespace kovra {

bool kvr_op_hang(RunState&) {
  rt_hang(pop_value());
  return cut_and_go_on();
}

bool kvr_op_zparent(RunState&) { return push_result(rt_job_parent()); }
bool kvr_op_zchild(RunState&) { return push_result(rt_job_child()); }

}  // namespace kovra
