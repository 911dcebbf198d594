/*
 * Turns a reference record into pushed text. The subscript count is settled first, then the name
 * and environment are checked, and only then is the text built, so a bad count is reported ahead
 * of a bad name and an overlong text last.
 */
#include "engine/functions/kvr_f_reference_text.h"

#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"

namespace kovra {

namespace {

constexpr const char* kModule = "kvr_f_utils";
constexpr int kCountLine = 410;
constexpr int kNameLine = 425;
constexpr int kTooLongLine = 470;
constexpr int kNameErrorCode = 39;

[[noreturn]] void raise_name(int line, const Value* value) {
  rt_raise_mcode(kNameErrorCode, ek_name, kModule, line, value);
}

// Null counts as no name, so a record without one raises instead of being read.
bool is_m_name(const Value* v) { return v != nullptr && rt_var_is_string(v) && rt_linear_is_m_name(rt_var_string_view(v)); }

}  // namespace

const Value* kvr_f_reference_text(const RefRecord& ref, const Value* count) {
  int subscripts = ref.count;
  if (count != nullptr) {
    const StringStackMark mark;
    const int32_t n = rt_var_int32(rt_var_int_of(count));
    if (n < 0) rt_raise_kind(ek_function, kModule, kCountLine, count);
    subscripts = n;
  }
  const bool named = ref.ref_kind == rk_local || ref.ref_kind == rk_global || ref.ref_kind == rk_ssvn;
  if (named && !is_m_name(ref.name)) raise_name(kNameLine, ref.name);
  // A null or empty environment is accepted as absent; any other value has to be a string holding
  // an M name.
  if (ref.ref_kind == rk_global && ref.nspace != nullptr && !(rt_var_is_string(ref.nspace) && rt_var_string_length(ref.nspace) == 0) &&
      !is_m_name(ref.nspace))
    raise_name(kNameLine, ref.nspace);
  RefTextOut out;
  out.put_record(ref, subscripts);
  if (out.overflowed) raise_name(kTooLongLine, nullptr);
  return out.push();
}

}  // namespace kovra
