/*
 * Serves the $VIEW item that compiles or syntax-checks a routine. The first character of the item
 * picks the path: 'c' goes through the installable compile slot and yields its count, 's' runs the
 * syntax check and yields its text. Both restore the value stack before pushing their result.
 */
#include "engine/functions/rt_func_view_rou.h"

#include <string>

#include "engine/compiler/kvr_parser_syntax_check.h"
#include "engine/compiler/rt_compile_object.h"
#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_view_areas.h"

namespace kovra {

namespace {

constexpr int kLineRouItem = 310;
constexpr int kLineRouCount = 320;
constexpr int kLineNoCompiler = 330;

int no_routine_compiler(const Value* routine) { rt_raise_kind(ek_unimplemented, kViewModule, kLineNoCompiler, routine); }

}  // namespace

Upcall<int(const Value* routine)> rt_func_view_compile_routine{"compile_routine", no_routine_compiler};

const Value* rt_func_view_rou_area(std::span<const Value* const> args, ExecContext&) {
  const StackMark mark = rt_var_stack_mark();
  const std::string_view item = rt_var_string_view(rt_var_string_of(args[1]));
  if (item.empty() || (item.front() != 'c' && item.front() != 's')) rt_func_view_fail(kLineRouItem);
  if (args.size() != 3) rt_func_view_fail(kLineRouCount);
  if (item.front() == 'c') {
    const int failed = rt_func_view_compile_routine(args[2]);
    rt_var_stack_restore(mark);
    return rt_var_push_int(failed);
  }
  // Holds the text outside the value stack, since the restore below drops what the check pushed.
  std::string text;
  {
    const CompileErrorScope quiet;
    text = rt_var_string_view(rt_syntax_check(args[2]));
  }
  rt_var_stack_restore(mark);
  return rt_var_push_bytes(text.size(), text.data());
}

}  // namespace kovra
