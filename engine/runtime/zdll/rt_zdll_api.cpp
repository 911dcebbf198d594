// The 25 entries of the engine interface. Each but set_test runs as a call-in: the
// interrupt flag set aside, the nesting count up (HALT ends the process at once while
// it is not 0), engine code marked as innermost for the fault guard, every exception
// caught, the StringStack and EvalStack put back: nothing a library gets points into
// engine memory.
#include "engine/runtime/zdll/rt_zdll_api.h"

#include <string_view>

#include "engine/core/kvr_parser_chars.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/core/rt_stack.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/runtime/zdll/rt_zdll_callin.h"
#include "engine/runtime/zdll/rt_zdll_value.h"
#include "engine/storage/shared/db_terminate.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/user_library.h"

namespace kovra {

namespace {

// The codes as int32_t, not as enumerators: the lambdas below return these and int32_t variables
// side by side, and a lambda's deduced return type must be the same at each return.
constexpr int32_t kDone = KOVRA_ZDLL_DONE;
constexpr int32_t kBadName = KOVRA_ZDLL_BAD_NAME;
constexpr int32_t kBadArgument = KOVRA_ZDLL_BAD_ARGUMENT;
constexpr int32_t kTooMany = KOVRA_ZDLL_TOO_MANY;
constexpr int32_t kUndefined = KOVRA_ZDLL_UNDEFINED;
constexpr int32_t kMError = KOVRA_ZDLL_M_ERROR;

// The frame of every entry but set_test.
class CallIn {
 public:
  // The exchange reads and clears the interrupt flag in one step. Both stack depths are noted
  // before the entry pushes anything, so the destructor can cut back exactly what the entry added.
  CallIn() : interrupt_(interrupt_flag().exchange(false)), marks_{rt_var_stack_mark(), rt_stack_depth()} {
    ++rt_zdll_api_nesting();
  }
  // Runs on normal return and after a caught exception alike. Strings pushed by the entry are gone
  // afterwards, so a result must be in the library's buffer before this point.
  ~CallIn() {
    rt_var_stack_restore(marks_.string_top);
    rt_stack_set_depth(marks_.eval_depth);
    --rt_zdll_api_nesting();
    interrupt_flag().store(interrupt_);
  }
  // A copy would restore the stacks and lower the nesting count a second time.
  CallIn(const CallIn&) = delete;
  CallIn& operator=(const CallIn&) = delete;

 private:
  // Declared first, so it is constructed before the other members and destroyed after the
  // destructor body: the stacks are put back while engine code still counts as innermost.
  EngineCodeScope engine_;
  bool interrupt_;
  struct {
    StackMark string_top;
    std::size_t eval_depth;
  } marks_;
};

// The work of an entry that returns a code: an M error gives 5, and so does any other
// exception, which must not cross the library's frames.
template <class Work>
int32_t with_code(Work work) {
  // Outside the try block, so the frame outlives the handler and the stacks are restored only once
  // the code to return is settled.
  const CallIn call_in;
  try {
    return work();
  } catch (...) {
    return kMError;
  }
}

// The work of an entry that returns a value or nothing: `failed` on any exception.
template <class Result, class Work>
Result with_result(Result failed, Work work) {
  const CallIn call_in;
  try {
    return work();
  } catch (...) {
    return failed;
  }
}

// The null test must come first, since the validity test is handed the pointer.
bool is_number_or_string(const kovra_value* v) { return v != nullptr && rt_zdll_value_valid(v); }

// True when the parser's name scan covers the whole text. If the scan stops early, its count is
// below the size and the text is refused; empty and overlong texts never reach the parser.
bool is_whole_name(const char* text) {
  const std::string_view name(text);
  if (name.empty() || name.size() > kMaxNameLength) return false;
  return kvr_parser_name_length(name.size(), name.data()).count == name.size();
}

// A variable of a library: its name, namespace (global only) and subscripts, checked in
// the interface's order, then made a reference.
struct Variable {
  // The pointers are the library's own and are only borrowed for the length of the call.
  const char* name;
  const char* nspace;  // null for a local
  bool global;
  int32_t count;
  const kovra_value* const* subscripts;
};

// The first fault decides the code: a malformed name with 64 subscripts gives 1, not 3. A negative
// count gives 3 like one that is too large, and a null array is accepted when the count is 0.
int32_t check(const Variable& v) {
  if (v.name == nullptr) return kBadArgument;
  if (!is_whole_name(v.name)) return kBadName;
  if (v.global && v.nspace != nullptr && v.nspace[0] != '\0' && !is_whole_name(v.nspace)) return kBadName;
  if (v.count < 0 || v.count > kMaxSubscripts) return kTooMany;
  if (v.count > 0 && v.subscripts == nullptr) return kBadArgument;
  for (int32_t i = 0; i < v.count; ++i)
    if (!is_number_or_string(v.subscripts[i])) return kBadArgument;
  return kDone;
}

// Expects a variable that check has passed, as it tests neither the name nor the count again. The
// reference and its parts live on the StringStack, so they last until the entry's CallIn ends.
Value* reference(const Variable& v) {
  Value* ref_value = rt_var_push_ref();
  RefRecord& ref = *rt_var_ref(ref_value);
  ref.ref_kind = v.global ? rk_global : rk_local;
  // A null and an empty namespace mean the same: the reference carries none.
  ref.nspace = v.global && v.nspace != nullptr && v.nspace[0] != '\0' ? rt_var_push_cstr(v.nspace) : nullptr;
  ref.name = rt_var_push_cstr(v.name);
  ref.count = v.count;
  for (int32_t i = 0; i < v.count; ++i) ref.subscripts[i] = rt_zdll_push_value(v.subscripts[i]);
  return ref_value;
}

// A variable entry with a result buffer: the operation's value into it, 4 when it gives
// none.
template <class Operation>
int32_t variable_into(const Variable& v, kovra_value* buffer, Operation operation) {
  return with_code([&] {
    // The variable is checked before the buffer, so a bad name with a null buffer gives 1.
    const int32_t checked = check(v);
    if (checked != kDone) return checked;
    if (buffer == nullptr) return kBadArgument;
    const Value* result = operation(reference(v));
    if (result == nullptr) return kUndefined;
    // Must happen inside the work, while the result is still on the stacks. With code 4 the buffer
    // is not written.
    rt_zdll_value_out(result, buffer);
    return kDone;
  });
}

// Like variable_into without a buffer: whatever the operation returns is dropped, and code 0 means
// only that it raised nothing.
template <class Operation>
int32_t variable_do(const Variable& v, Operation operation) {
  return with_code([&] {
    const int32_t checked = check(v);
    if (checked != kDone) return checked;
    operation(reference(v));
    return kDone;
  });
}

int32_t set_value(const Variable& v, const kovra_value* value) {
  return with_code([&] {
    const int32_t checked = check(v);
    if (checked != kDone) return checked;
    // Tested before the set, so an invalid value leaves the variable as it was.
    if (!is_number_or_string(value)) return kBadArgument;
    kvr_runtime_util_set(reference(v), rt_zdll_push_value(value));
    return kDone;
  });
}

// These wrappers fix the extra arguments of the runtime calls, giving each the one-reference shape
// that variable_into expects.
const Value* get_defined(const Value* ref) { return kvr_runtime_util_get_defined(ref, true); }
const Value* data_of(const Value* ref) { return kvr_runtime_util_data(ref); }
const Value* increment_of(const Value* ref) { return kvr_runtime_util_increment(ref, nullptr); }
auto order_by(int32_t direction) {
  // A direction above 0 becomes 1 and the rest -1, so 5 goes forward and 0 goes backward.
  return [direction](const Value* ref) { return kvr_runtime_util_order(ref, rt_var_push_int(direction > 0 ? 1 : -1)); };
}

// ---- the entries ---------------------------------------------------------------------

void api_get_error(kovra_value* buffer) {
  if (buffer == nullptr) return;
  // with_result must return a value, so entries that return nothing use a bool here and ignore it.
  with_result(false, [&] {
    // Emptied first, so that an exception while fetching the error text leaves an empty string and
    // not the buffer's old content.
    rt_zdll_value_empty(buffer);
    rt_zdll_value_out(rt_zerror_get(), buffer);
    return true;
  });
}

int32_t api_execute(const kovra_value* code) {
  return with_code([&] {
    if (!is_number_or_string(code)) return kBadArgument;
    return rt_zdll_run_line(rt_zdll_push_value(code));
  });
}

int32_t api_evaluate(const kovra_value* expression, kovra_value* buffer) {
  return with_code([&] {
    if (buffer == nullptr) return kBadArgument;
    // Done before the expression is checked, so code 2 for an invalid expression comes with an
    // empty result.
    rt_zdll_value_empty(buffer);
    if (!is_number_or_string(expression)) return kBadArgument;
    return rt_zdll_run_expression(rt_zdll_push_value(expression), buffer);
  });
}

double api_to_double(const kovra_value* v) {
  // An invalid value and a failed conversion both give 0, which the library cannot tell from a
  // real zero.
  if (!is_number_or_string(v)) return 0;
  return with_result(0.0, [&] { return rt_var_double(rt_var_double_of(rt_zdll_value_in(v))); });
}

int32_t api_to_int(const kovra_value* v) {
  if (!is_number_or_string(v)) return 0;
  return with_result(int32_t{0}, [&] { return rt_var_int32(rt_var_int_of(rt_zdll_value_in(v))); });
}

int64_t api_to_int64(const kovra_value* v) {
  if (!is_number_or_string(v)) return 0;
  return with_result(int64_t{0}, [&] { return rt_var_int64(rt_var_int64_of(rt_zdll_value_in(v))); });
}

void api_to_string(const kovra_value* v, kovra_value* buffer) {
  if (buffer == nullptr) return;
  // The value must not share memory with the buffer, because the buffer is emptied before the
  // value is read.
  rt_zdll_value_empty(buffer);
  if (!is_number_or_string(v)) return;
  with_result(false, [&] {
    rt_zdll_value_out(rt_var_string_of(rt_zdll_value_in(v)), buffer);
    return true;
  });
}

// Entries 7 to 9 return nothing: a null buffer is left alone.
void api_from_double(double number, kovra_value* buffer) {
  if (buffer == nullptr) return;
  with_result(false, [&] {
    rt_zdll_value_out(rt_var_push_double(number), buffer);
    return true;
  });
}

void api_from_int(int32_t number, kovra_value* buffer) {
  if (buffer == nullptr) return;
  with_result(false, [&] {
    rt_zdll_value_out(rt_var_push_int(number), buffer);
    return true;
  });
}

void api_from_int64(int64_t number, kovra_value* buffer) {
  if (buffer == nullptr) return;
  with_result(false, [&] {
    rt_zdll_value_out(rt_var_push_int64(number), buffer);
    return true;
  });
}

// The arguments of a call, checked and copied: 0, or the code of the first fault.
int32_t call_arguments(int32_t count, const kovra_value* const* args, const Value** out) {
  // This limit must be tested before the loop: both callers pass an array of exactly
  // kMaxCallActuals places.
  if (count < 0 || count > kMaxCallActuals) return kTooMany;
  if (count > 0 && args == nullptr) return kBadArgument;
  for (int32_t i = 0; i < count; ++i) {
    if (!is_number_or_string(args[i])) return kBadArgument;
    out[i] = rt_zdll_push_value(args[i]);
  }
  return kDone;
}

int32_t api_call_function(const char* reference_text, int32_t count, const kovra_value* const* args,
                          kovra_value* buffer) {
  return with_code([&] {
    if (buffer != nullptr) rt_zdll_value_empty(buffer);
    // A null entry reference is a bad name (1), whereas check gives a null variable name 2.
    if (reference_text == nullptr) return kBadName;
    const Value* values[kMaxCallActuals];
    const int32_t checked = call_arguments(count, args, values);
    if (checked != kDone) return checked;
    const std::string_view text(reference_text);
    if (text.size() < 3 || (text[0] != '$' && text[1] != '$')) return kBadName;
    if (buffer == nullptr) return kBadArgument;
    // Drops the first two characters: "$$SUM^CALC" is run as "SUM^CALC".
    const std::string_view entry = text.substr(2);
    return rt_zdll_run_call(rt_var_push_bytes(entry.size(), entry.data()), count, values, buffer);
  });
}

int32_t api_call_routine(const char* reference_text, int32_t count, const kovra_value* const* args) {
  return with_code([&] {
    if (reference_text == nullptr) return kBadName;
    const Value* values[kMaxCallActuals];
    const int32_t checked = call_arguments(count, args, values);
    if (checked != kDone) return checked;
    // The reference is passed on whole, without a prefix to drop, and the null buffer says that no
    // result is wanted.
    return rt_zdll_run_call(rt_var_push_cstr(reference_text), count, values, nullptr);
  });
}

int32_t api_local_get(const char* name, int32_t count, const kovra_value* const* subs, kovra_value* buffer) {
  return variable_into({name, nullptr, false, count, subs}, buffer, get_defined);
}

int32_t api_local_set(const char* name, int32_t count, const kovra_value* const* subs, const kovra_value* value) {
  return set_value({name, nullptr, false, count, subs}, value);
}

int32_t api_global_get(const char* name, const char* nspace, int32_t count, const kovra_value* const* subs,
                       kovra_value* buffer) {
  return variable_into({name, nspace, true, count, subs}, buffer, get_defined);
}

int32_t api_global_set(const char* name, const char* nspace, int32_t count, const kovra_value* const* subs,
                       const kovra_value* value) {
  return set_value({name, nspace, true, count, subs}, value);
}

int32_t api_local_kill(const char* name, int32_t count, const kovra_value* const* subs) {
  return variable_do({name, nullptr, false, count, subs}, kvr_runtime_util_kill);
}

int32_t api_global_kill(const char* name, const char* nspace, int32_t count, const kovra_value* const* subs) {
  return variable_do({name, nspace, true, count, subs}, kvr_runtime_util_kill);
}

// Returns the previous truth value as 1 or 0, not a result code. Any value but 0 sets it to true.
int32_t api_set_test(int32_t value) {
  const bool old = kvr_f_test_get();
  kvr_f_test_set(value != 0);
  return old ? 1 : 0;
}

int32_t api_local_order(const char* name, int32_t count, const kovra_value* const* subs, int32_t direction,
                        kovra_value* buffer) {
  return variable_into({name, nullptr, false, count, subs}, buffer, order_by(direction));
}

int32_t api_global_order(const char* name, const char* nspace, int32_t count, const kovra_value* const* subs,
                         int32_t direction, kovra_value* buffer) {
  return variable_into({name, nspace, true, count, subs}, buffer, order_by(direction));
}

int32_t api_local_increment(const char* name, int32_t count, const kovra_value* const* subs, kovra_value* buffer) {
  return variable_into({name, nullptr, false, count, subs}, buffer, increment_of);
}

int32_t api_global_increment(const char* name, const char* nspace, int32_t count, const kovra_value* const* subs,
                             kovra_value* buffer) {
  return variable_into({name, nspace, true, count, subs}, buffer, increment_of);
}

int32_t api_local_data(const char* name, int32_t count, const kovra_value* const* subs, kovra_value* buffer) {
  return variable_into({name, nullptr, false, count, subs}, buffer, data_of);
}

int32_t api_global_data(const char* name, const char* nspace, int32_t count, const kovra_value* const* subs,
                        kovra_value* buffer) {
  return variable_into({name, nspace, true, count, subs}, buffer, data_of);
}

// The table as libraries see it: the name and the version in the two words before
// entry 0.
struct ApiBlock {
  const char* name;
  const char* version;
  kovra_zdll_api api;
};

// Filled by position, so the order must be that of kovra_zdll_api. The compiler does not notice a
// swap of entries with the same signature, such as local_increment and local_data.
const ApiBlock kApiBlock = {
    "ZDLL",
    "1.32",
    {api_get_error, api_execute, api_evaluate, api_to_double, api_to_int, api_to_int64, api_to_string,
     api_from_double, api_from_int, api_from_int64, api_call_function, api_call_routine, api_local_get,
     api_local_set, api_global_get, api_global_set, api_local_kill, api_global_kill, api_set_test,
     api_local_order, api_global_order, api_local_increment, api_global_increment, api_local_data,
     api_global_data},
};
// kovra_zdll_api_name and kovra_zdll_api_version read the words at -2 and -1 from the table, so
// nothing may lie between the version and entry 0.
static_assert(offsetof(ApiBlock, api) == 2 * sizeof(void*));
// Fails when an entry is added or removed: libraries find entries by their place in the table.
static_assert(sizeof(kovra_zdll_api) == 25 * sizeof(void*));

// Null until rt_zdll_api_set has run, which must come before the first library call, since $ZDLL
// CALL hands this pointer to the function.
const kovra_zdll_api* g_api = nullptr;

}  // namespace

const kovra_zdll_api* rt_zdll_api() { return g_api; }

// Points at entry 0 inside the block, not at its start, which puts the two texts just before the
// pointer that libraries receive.
void rt_zdll_api_set() { g_api = &kApiBlock.api; }

}  // namespace kovra
