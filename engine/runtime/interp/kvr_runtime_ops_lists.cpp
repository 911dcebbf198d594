// $LISTBUILD, whose elements are read here so that an undefined variable is an absent
// element, and the SET $LIST targets.
#include "engine/functions/rt_lists.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"

namespace kovra {

namespace {

constexpr int kMaxListArguments = 255;

}  // namespace

bool kvr_op_listbuild(RunState& r) {
  const int count = tape_u8(r);
  const Value* values[kMaxListArguments];
  rt_stack_pop_n(std::size_t(count), values);
  // A variable's value, null when it is undefined; an expression's value as it is; null
  // for an absent argument.
  for (int i = 0; i < count; ++i)
    if (values[i] != nullptr) values[i] = kvr_runtime_util_get_if_defined(values[i]);
  return push_result(rt_lists_build(count, values));
}

const Value* kvr_runtime_set_list_target(const FnTarget& target, const Value* old, const Value* value) {
  switch (target.form) {
    case ft_list:
      return rt_lists_set_first(old, value);
    case ft_list_at:
      return rt_lists_set_element(old, kvr_runtime_util_get(target.args[1]), value);
    default:
      return rt_lists_set_range(old, kvr_runtime_util_get(target.args[1]), kvr_runtime_util_get(target.args[2]),
                                value);
  }
}

}  // namespace kovra
