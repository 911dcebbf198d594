// The SET targets of function form: $EXTRACT, $PIECE, $QSUBSCRIPT, $BIT and (through
// the list handlers) $LIST. The string functions themselves are wired in the dispatch
// tables through kvr_op_function and kvr_op_counted.
#include "engine/functions/rt_func_extract.h"
#include "engine/functions/rt_func_piece.h"
#include "engine/functions/rt_func_qsubscript.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"

namespace kovra {

namespace {

// A SET target's operands after its variable, fetched.
struct TargetOperands {
  const Value* delimiter = nullptr;
  const Value* from = nullptr;
  const Value* to = nullptr;
};

}  // namespace

void kvr_runtime_set_function_target(const FnTarget& target, const Value* value) {
  if (target.form < ft_qsubscript || target.form > ft_bit)
    rt_raise_kind(ek_bytecode, "kvr_runtime", rl_bytecode, rt_var_at(&target));
  const Value* ref = kvr_runtime_util_resolve_naked(target.args[0]);
  // SET $BIT sets the one bit in the variable's own layer.
  if (target.form == ft_bit) return kvr_runtime_util_set_bit(ref, kvr_runtime_util_get(target.args[1]), value);
  const Value* old = kvr_runtime_util_get_defined(rt_var_push_copy(ref), false);
  if (target.form >= ft_list) return kvr_runtime_util_set(ref, kvr_runtime_set_list_target(target, old, value));
  if (target.form == ft_qsubscript)
    return kvr_runtime_util_set(ref, rt_func_qsubscript_set(old, kvr_runtime_util_get(target.args[1]), value));
  const bool piece = target.form >= ft_piece;
  const int positions = piece ? target.form - ft_piece : target.form - ft_extract;
  const Value* const* operands = target.args + 1;
  TargetOperands fetched;
  if (piece) fetched.delimiter = kvr_runtime_util_get(*operands++);
  if (positions >= 1) fetched.from = kvr_runtime_util_get(operands[0]);
  if (positions == 2) fetched.to = kvr_runtime_util_get(operands[1]);
  int64_t start;
  int64_t count;
  if (!rt_func_extract_range(fetched.from, fetched.to, &start, &count)) return;
  kvr_runtime_util_set(ref, piece ? rt_func_piece_set(old, fetched.delimiter, start, count, value)
                                  : rt_func_extract_set(old, start, count, value));
}

}  // namespace kovra
