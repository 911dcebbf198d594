// The reference dispatch: canonic subscripts, then the operation of the reference's kind.
// Locals go to kvr_local; globals and structured system variables to their layers.
#include "engine/runtime/interp/kvr_runtime_util.h"

#include "engine/runtime/vars/kvr_local.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/runtime/interp/kvr_dispatch_upcalls.h"
#include "engine/runtime/vars/kvr_global.h"

namespace kovra {

namespace {

// Carries out operations on variable references. Most entry points pass their argument through
// record(), which accepts only a finished reference, then try the local layer first and leave the
// rest to layer_access(). A naked reference therefore has to go through
// kvr_runtime_util_resolve_naked() beforehand; the two fetches at the end do that themselves.
// Subscripts are rewritten inside the caller's record, so a second pass over the same record finds
// them already canonic.
constexpr const char* kModule = "kvr_runtime_util";

// Lines recorded with the dispatch's own errors.
enum DispatchLine : int {
  dl_naked_depth = 996,
  dl_not_reference = 1021,
  // Shared by both forms of $DATA, with and without a target.
  dl_data = 3785,
  dl_order = 3829,
  dl_query = 3873,
  dl_get_defined = 3917,
  dl_undefined = 3987,
  dl_set_bit = 4020,
  dl_bit_low = 4026,
  dl_bit_high = 4030,
  dl_set_bit_ssvn = 4051,
  dl_set = 4075,
  dl_increment = 4122,
  dl_increment_ssvn = 4143,
  dl_kill = 4168,
  dl_kvalue = 4215,
  dl_kvalue_ssvn = 4238,
  dl_ksubscripts = 4262,
  dl_ksubscripts_ssvn = 4285,
};

constexpr int32_t kMaxBitPosition = 262104;

[[noreturn]] void raise_not_reference(const Value* v) { rt_raise_kind(ek_bytecode, kModule, dl_not_reference, v); }

// The record a dispatcher works on, canonicalised in place. A typed number raises the
// operation's own error; any other Value never comes from compiled code.
RefRecord& record(const Value* v, int number_kind, int number_line) {
  // Null becomes kind 0, so it passes the reference test and ends in the BYTECODE error below.
  const int kind = v ? rt_var_kind(v) : 0;
  if (kind == vk_ref) {
    // The const is cast away because canonicalising writes the converted subscripts into the
    // record.
    RefRecord& ref = *rt_var_ref(const_cast<Value*>(v));
    kvr_runtime_util_canonicalise(ref);
    return ref;
  }
  if (v && rt_var_is_number(v)) rt_raise_kind(number_kind, kModule, number_line, v);
  raise_not_reference(v);
}

// An operation on a global or structured reference, by the layer of its kind.
const Value* layer_access(VariableOp op, RefRecord& ref, const Value* a, const Value* b) {
  // Callers deal with rk_local first, so a local record arriving here would raise BYTECODE. What a
  // and b hold depends on the operation: a direction, a value, an increment, or a bit position and
  // its bit; unused ones are null.
  if (ref.ref_kind == rk_global) return kvr_global_access(op, ref, a, b);
  if (ref.ref_kind == rk_ssvn) return kvr_ssvn_access(op, ref, a, b);
  raise_not_reference(rt_var_at(&ref));
}

}  // namespace

const Value* kvr_runtime_util_data(const Value* v) {
  RefRecord& ref = record(v, ek_function, dl_data);
  if (ref.ref_kind == rk_local) return kvr_local_data(ref);
  return layer_access(vo_data, ref, nullptr, nullptr);
}

const Value* kvr_runtime_util_order(const Value* v, const Value* direction) {
  RefRecord& ref = record(v, ek_function, dl_order);
  if (ref.ref_kind == rk_local) return kvr_local_order(ref, direction);
  return layer_access(vo_order, ref, direction, nullptr);
}

const Value* kvr_runtime_util_query(const Value* v, const Value* direction) {
  RefRecord& ref = record(v, ek_function, dl_query);
  if (ref.ref_kind == rk_local) return kvr_local_query(ref, direction);
  return layer_access(vo_query, ref, direction, nullptr);
}

const Value* kvr_runtime_util_data_value(const Value* v, const Value* target) {
  RefRecord& ref = record(v, ek_function, dl_data);
  // A structured variable gets the resolved target as an operand and does the assignment itself,
  // so the copy below is skipped.
  if (ref.ref_kind == rk_ssvn) return kvr_ssvn_access(vo_data, ref, kvr_runtime_util_resolve_naked(target), nullptr);
  const Value* data = kvr_runtime_util_data(v);
  // An odd result means the node itself has a value: 1 and 11 copy it, while 0 and 10 leave the
  // target untouched and unresolved.
  if (rt_var_int32(rt_var_int_of(data)) % 2 != 0)
    kvr_runtime_util_set(kvr_runtime_util_resolve_naked(target), kvr_runtime_util_get_defined(v, false));
  return data;
}

const Value* kvr_runtime_util_get_defined(const Value* v, bool null_when_absent) {
  RefRecord& ref = record(v, ek_function, dl_get_defined);
  if (ref.ref_kind == rk_local) return kvr_local_get_defined(ref, null_when_absent);
  const Value* value = layer_access(vo_get_defined, ref, nullptr, nullptr);
  // Reads as (value or null_when_absent) ? value : empty string, so null is returned only when the
  // caller asked for it.
  return value || null_when_absent ? value : rt_var_push_bytes(0, nullptr);
}

void kvr_runtime_util_set_bit(const Value* v, const Value* position, const Value* bit) {
  const StringStackMark mark;
  RefRecord& ref = record(v, ek_command, dl_set_bit);
  const Value* at = rt_var_int_of(position);
  // Both range tests run before the kind is looked at, so a bad position on a structured variable
  // raises RANGE, not COMMAND. Position 262104 passes and 262105 raises.
  if (rt_var_int32(at) <= 0) rt_raise_kind(ek_range, kModule, dl_bit_low, v);
  if (rt_var_int32(at) > kMaxBitPosition) rt_raise_kind(ek_range, kModule, dl_bit_high, v);
  if (ref.ref_kind == rk_local) return kvr_local_set_bit(ref, at, bit);
  if (ref.ref_kind == rk_ssvn) rt_raise_kind(ek_command, kModule, dl_set_bit_ssvn, v);
  layer_access(vo_set_bit, ref, at, bit);
}

void kvr_runtime_util_set(const Value* v, const Value* value) {
  RefRecord& ref = record(v, ek_command, dl_set);
  if (ref.ref_kind == rk_local) return kvr_local_set(ref, value);
  layer_access(vo_set, ref, value, nullptr);
}

const Value* kvr_runtime_util_increment(const Value* v, const Value* increment) {
  RefRecord& ref = record(v, ek_function, dl_increment);
  if (ref.ref_kind == rk_local) return kvr_local_increment(ref, increment);
  if (ref.ref_kind == rk_ssvn) rt_raise_kind(ek_function, kModule, dl_increment_ssvn, v);
  return layer_access(vo_increment, ref, increment, nullptr);
}

void kvr_runtime_util_kill(const Value* v) {
  const StringStackMark mark;
  RefRecord& ref = record(v, ek_command, dl_kill);
  if (ref.ref_kind == rk_local) return kvr_local_kill(ref);
  // Unlike KVALUE and KSUBSCRIPTS, KILL of a structured variable is not refused here but passed to
  // its layer.
  layer_access(vo_kill, ref, nullptr, nullptr);
}

void kvr_runtime_util_kvalue(const Value* v) {
  const StringStackMark mark;
  RefRecord& ref = record(v, ek_command, dl_kvalue);
  if (ref.ref_kind == rk_local) return kvr_local_kvalue(ref);
  if (ref.ref_kind == rk_ssvn) rt_raise_kind(ek_command, kModule, dl_kvalue_ssvn, v);
  layer_access(vo_kvalue, ref, nullptr, nullptr);
}

void kvr_runtime_util_ksubscripts(const Value* v) {
  const StringStackMark mark;
  RefRecord& ref = record(v, ek_command, dl_ksubscripts);
  if (ref.ref_kind == rk_local) return kvr_local_ksubscripts(ref);
  if (ref.ref_kind == rk_ssvn) rt_raise_kind(ek_command, kModule, dl_ksubscripts_ssvn, v);
  layer_access(vo_ksubscripts, ref, nullptr, nullptr);
}

Value* kvr_runtime_util_resolve_naked(const Value* v) {
  const int kind = v ? rt_var_kind(v) : 0;
  if (kind == vk_ref) return const_cast<Value*>(v);
  if (kind != vk_naked_ref) raise_not_reference(v);
  const RefRecord& naked = *rt_var_ref(v);
  // The indicator has at least one subscript: the naked ones take the last one's place.
  Value* joined = rt_naked_resolve();
  // With the indicator at ^A(1,2), ^(5,6) gives a count of 2 - 1 + 2 = 3; 5 overwrites the 2 at
  // index 1 and 6 goes to index 2, making ^A(1,5,6).
  RefRecord& ref = *rt_var_ref(joined);
  const int count = ref.count - 1 + naked.count;
  // Tested before the copy, which would otherwise write past the subscript array.
  if (count > kMaxSubscripts) rt_raise_kind(ek_subscript, kModule, dl_naked_depth, v);
  for (int i = 0; i < naked.count; ++i) ref.subscripts[ref.count - 1 + i] = naked.subscripts[i];
  // Set only after the loop, whose target index is worked out from the old count.
  ref.count = count;
  return joined;
}

const Value* kvr_runtime_util_read(const Value* v) {
  Value* resolved = kvr_runtime_util_resolve_naked(v);
  RefRecord& ref = *rt_var_ref(resolved);
  kvr_runtime_util_canonicalise(ref);
  if (ref.ref_kind == rk_local) return kvr_local_get(ref);
  const Value* value = layer_access(vo_get, ref, nullptr, nullptr);
  // Covers globals and structured variables; for locals the result of kvr_local_get() is returned
  // as it is. The error carries the joined reference, not the naked one.
  if (!value) rt_raise_mcode(7, ek_undefined, kModule, dl_undefined, resolved);
  return value;
}

const Value* kvr_runtime_util_get_if_defined(const Value* v) {
  // The kind is read without a null test, so the caller must pass a Value.
  const int kind = rt_var_kind(v);
  if (kind != vk_ref && kind != vk_naked_ref) return v;
  return kvr_runtime_util_get_defined(kvr_runtime_util_resolve_naked(v), true);
}

}  // namespace kovra
