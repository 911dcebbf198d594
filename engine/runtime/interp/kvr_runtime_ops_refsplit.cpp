// Handlers that split an entry-reference text given by "@" indirection into the parts
// the compiler would have pushed: routine references (182), label^routine (194) and the
// places of $TEXT and ZPRINT, label+offset^routine (192).
#include "engine/compiler/kvr_parser_lex.h"
#include "engine/compiler/kvr_parser_split.h"
#include "engine/runtime/interp/kvr_runtime_ops.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_runtime";
constexpr int kRoutineRefLine = 6350;
constexpr int kLabelRoutineLine = 6351;
constexpr int kEntryRefLine = 6352;

// The part as a string, null when absent.
const Value* push_part(std::string_view part) {
  return part.empty() ? nullptr : rt_var_push_bytes(part.size(), part.data());
}

const Value* pop_text() { return rt_var_string_of(pop_value()); }

[[noreturn]] void raise_malformed(SyntaxWord word, int line, const Value* text) {
  rt_raise_kind_text(ek_syntax, line, kModule, kvr_parser_syntax_word(word), rt_error_value_text(text));
}

}  // namespace

bool kvr_op_split_routine_ref(RunState&) {
  const Value* text = pop_text();
  RefParts parts;
  if (!kvr_parser_split_routine_ref(rt_var_string_view(text), parts))
    raise_malformed(sw_routine_reference_expected, kRoutineRefLine, text);
  rt_stack_push(push_part(parts.environment));
  return push_result(push_part(parts.routine));
}

bool kvr_op_split_label_routine(RunState&) {
  const Value* text = pop_text();
  RefParts parts;
  if (!kvr_parser_split_label_routine(rt_var_string_view(text), parts))
    raise_malformed(sw_label_reference_expected, kLabelRoutineLine, text);
  rt_stack_push(push_part(parts.label));
  rt_stack_push(push_part(parts.environment));
  return push_result(push_part(parts.routine));
}

bool kvr_op_split_entry_ref(RunState&) {
  const Value* text = pop_text();
  RefParts parts;
  if (!kvr_parser_split_entry_ref(rt_var_string_view(text), parts))
    raise_malformed(sw_text_argument_expected, kEntryRefLine, text);
  rt_stack_push(push_part(parts.label));
  rt_stack_push(push_part(parts.offset));
  rt_stack_push(push_part(parts.environment));
  return push_result(push_part(parts.routine));
}

}  // namespace kovra
