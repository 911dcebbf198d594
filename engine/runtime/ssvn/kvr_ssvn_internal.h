// What the files of the structured system variables share: each variable's handlers,
// the error raisers and the texts of its $QUERY.
#pragma once

#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

inline constexpr const char* kSsvnModule = "kvr_ssvn";

// A variable's operations, each called once the reference passed the empty-subscript
// check; null where the variable does not allow the operation. `get` gives null for no
// value, `fetch` telling a value fetch from $GET.
struct SsvnHandlers {
  const Value* (*data)(RefRecord& ref, const Value* target);
  const Value* (*order)(RefRecord& ref, int32_t direction);
  const Value* (*query)(RefRecord& ref, int32_t direction);
  const Value* (*get)(RefRecord& ref, bool fetch);
  void (*kill)(RefRecord& ref);
};

extern const SsvnHandlers kSsvnLock;
extern const SsvnHandlers kSsvnDevice;
extern const SsvnHandlers kSsvnGlobal;
extern const SsvnHandlers kSsvnJob;
extern const SsvnHandlers kSsvnRoutine;

[[noreturn]] void kvr_ssvn_raise_subscript(const RefRecord& ref, int line);  // M38
[[noreturn]] void kvr_ssvn_raise_function(const RefRecord& ref, int line);   // FUNCTION
[[noreturn]] void kvr_ssvn_raise_value(const RefRecord& ref, int line);      // SSVN VALUE
// M38 at `line` unless the reference has exactly one subscript.
void kvr_ssvn_one_subscript(const RefRecord& ref, int line);
// The subscript's string form, pushed.
const Value* kvr_ssvn_subscript_text(const RefRecord& ref);
// ^$NAME("subscript") with the subscript's inner quotes doubled, pushed.
const Value* kvr_ssvn_query_text(std::string_view name, std::string_view subscript);
// Sets the value target to the value, when both are there.
void kvr_ssvn_set_target(const Value* target, const Value* value);

}  // namespace kovra
