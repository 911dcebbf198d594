// The structured system variables' dispatch: the empty-subscript check, the variable
// chosen by its upper-cased name, and the errors of the operations it does not allow.
#include "engine/runtime/ssvn/kvr_ssvn.h"

#include <string>

#include "engine/core/rt_error.h"
#include "engine/runtime/interp/kvr_runtime_util.h"
#include "engine/runtime/ssvn/kvr_ssvn_internal.h"
#include "engine/storage/shared/db_name_context.h"

namespace kovra {

namespace {

// The operations, in the column order of the refusal lines below.
enum SsvnOp : int { so_data, so_order, so_query, so_get_defined, so_get, so_kill, so_set, kSsvnOpCount };

// How an operation a variable does not allow is refused.
struct Refusal {
  // Zero means the operation is allowed, so this scheme relies on no error kind used here being
  // zero.
  int kind;  // ek_function, ek_ssvn_value or ek_command (M29)
  int line;
};

// One row per variable. `refused` is indexed by SsvnOp, so its entries must follow the enum's
// order; an entry left out at the end would be zero and count as allowed.
struct Ssvn {
  const char* full;
  const char* abbreviation;
  const SsvnHandlers* handlers;  // null: no operation allowed
  Refusal refused[kSsvnOpCount];
};

constexpr Refusal kAllowed{0, 0};
constexpr Refusal fn(int line) { return {ek_function, line}; }
constexpr Refusal value(int line) { return {ek_ssvn_value, line}; }
constexpr Refusal m29(int line) { return {ek_command, line}; }

// Each kAllowed in the first six columns needs a non-null handler, because the callers do not test
// the pointer. DEVICE, for example, refuses both gets and KILL, and kSsvnDevice has null for `get`
// and `kill`. The SET column is refused in every row.
const Ssvn kSsvns[] = {
    {"LOCK", "L", &kSsvnLock, {kAllowed, kAllowed, kAllowed, kAllowed, kAllowed, kAllowed, m29(1508)}},
    {"DEVICE", "D", &kSsvnDevice, {kAllowed, kAllowed, kAllowed, value(1148), value(1265), m29(1476), m29(1515)}},
    {"GLOBAL", "G", &kSsvnGlobal, {kAllowed, kAllowed, kAllowed, value(1156), value(1273), kAllowed, m29(1522)}},
    {"JOB", "J", &kSsvnJob, {kAllowed, kAllowed, kAllowed, kAllowed, kAllowed, kAllowed, m29(1529)}},
    {"ROUTINE", "R", &kSsvnRoutine, {kAllowed, kAllowed, kAllowed, value(1190), value(1300), kAllowed, m29(1536)}},
    {"ZSYSTEM", "ZS", nullptr, {fn(354), fn(695), fn(1068), value(1198), value(1308), m29(1484), m29(1543)}},
};
// Every column holds a refusal, so the null handlers are not dereferenced.
const Ssvn kUnknown{"", "", nullptr, {fn(357), fn(697), fn(1071), fn(1200), value(1311), m29(1488), m29(1546)}};

// Works on a copy, leaving the reference's name as written. "job" becomes "JOB" and matches the
// full name, "j" the abbreviation; "DEV" matches neither and gives kUnknown.
const Ssvn& select(const RefRecord& ref) {
  std::string name(rt_var_string_view(ref.name));
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  for (const Ssvn& s : kSsvns)
    if (name == s.full || name == s.abbreviation) return s;
  return kUnknown;
}

// The variable of the reference after the common checks; raises the refusal of an
// operation it does not allow.
const SsvnHandlers& handlers_for(RefRecord& ref, SsvnOp op) {
  // Comes before the choice of variable, so an error found here wins over a refusal, even for an
  // unknown name.
  rt_name_utils_check_null(ref, false);
  const Ssvn& ssvn = select(ref);
  const Refusal refusal = ssvn.refused[op];
  // Only command refusals carry the M29 code; the others are raised by kind alone. KILL of
  // ^$D("x") selects DEVICE and raises M29 with 1476, while a value fetch of it raises
  // ek_ssvn_value with 1265.
  if (refusal.kind == ek_command) rt_raise_mcode(29, ek_command, kSsvnModule, refusal.line, rt_var_at(&ref));
  if (refusal.kind != 0) rt_raise_kind(refusal.kind, kSsvnModule, refusal.line, rt_var_at(&ref));
  return *ssvn.handlers;
}

// The mark releases what the conversion pushes; the result is a plain integer and outlives it.
int32_t direction_of(const Value* direction) {
  if (direction == nullptr) return 1;
  const StringStackMark mark;
  return rt_var_int32(rt_var_int_of(direction));
}

}  // namespace

void kvr_ssvn_raise_subscript(const RefRecord& ref, int line) {
  rt_raise_mcode(38, ek_ssvnsubscript, kSsvnModule, line, rt_var_at(&ref));
}
void kvr_ssvn_raise_function(const RefRecord& ref, int line) {
  rt_raise_kind(ek_function, kSsvnModule, line, rt_var_at(&ref));
}
void kvr_ssvn_raise_value(const RefRecord& ref, int line) {
  rt_raise_kind(ek_ssvn_value, kSsvnModule, line, rt_var_at(&ref));
}

void kvr_ssvn_one_subscript(const RefRecord& ref, int line) {
  if (ref.count != 1) kvr_ssvn_raise_subscript(ref, line);
}

const Value* kvr_ssvn_subscript_text(const RefRecord& ref) { return rt_var_string_of(ref.subscripts[0]); }

const Value* kvr_ssvn_query_text(std::string_view name, std::string_view subscript) {
  std::string text = "^$";
  text.append(name).append("(\"");
  // Appends a quote twice and other characters once: DEVICE with a"b gives ^$DEVICE("a""b").
  for (const char c : subscript) text.append(c == '"' ? 2 : 1, c);
  text.append("\")");
  return rt_var_push_bytes(text.size(), text.data());
}

void kvr_ssvn_set_target(const Value* target, const Value* value) {
  if (target != nullptr && value != nullptr) kvr_runtime_util_set(target, value);
}

const Value* kvr_ssvn_data(RefRecord& ref, const Value* target) {
  return handlers_for(ref, so_data).data(ref, target);
}

const Value* kvr_ssvn_order(RefRecord& ref, const Value* direction) {
  // The handler is chosen before the argument is evaluated, so a refused operation raises its own
  // error before the direction is converted.
  return handlers_for(ref, so_order).order(ref, direction_of(direction));
}

const Value* kvr_ssvn_query(RefRecord& ref, const Value* direction) {
  return handlers_for(ref, so_query).query(ref, direction_of(direction));
}

// Shares the `get` handler with the value fetch below. The flag decides whether a missing value
// comes back as null or raises, and the separate columns give each its own refusal line.
const Value* kvr_ssvn_get_defined(RefRecord& ref) { return handlers_for(ref, so_get_defined).get(ref, false); }

const Value* kvr_ssvn_get(RefRecord& ref) { return handlers_for(ref, so_get).get(ref, true); }

void kvr_ssvn_kill(RefRecord& ref) { handlers_for(ref, so_kill).kill(ref); }

void kvr_ssvn_reject(RefRecord& ref) {
  rt_name_utils_check_null(ref, false);
  // Reads the line without testing the kind, which holds because the SET column is M29 in every
  // row and in kUnknown.
  rt_raise_mcode(29, ek_command, kSsvnModule, select(ref).refused[so_set].line, rt_var_at(&ref));
}

const Value* kvr_ssvn_dispatch(VariableOp op, RefRecord& ref, const Value* a, const Value*) {
  switch (op) {
    case vo_data:
      return kvr_ssvn_data(ref, a);
    case vo_order:
      return kvr_ssvn_order(ref, a);
    case vo_query:
      return kvr_ssvn_query(ref, a);
    case vo_get_defined:
      return kvr_ssvn_get_defined(ref);
    case vo_get:
      return kvr_ssvn_get(ref);
    case vo_kill:
      kvr_ssvn_kill(ref);
      return nullptr;
    default:
      // Does not return, so this branch needs no result.
      kvr_ssvn_reject(ref);
  }
}

}  // namespace kovra
