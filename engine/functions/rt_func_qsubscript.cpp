/*
 * Takes a reference text apart, and puts it together again with one part changed. Each entry point
 * parses the text into a RefRecord. The readers pick their answer out of it, while the setter
 * changes the record in place and has kvr_f_reference_text write it out again. Positions mean the
 * same for reading and setting: -1 the environment, 0 the name, 1 and up the subscripts.
 */
#include "engine/functions/rt_func_qsubscript.h"

#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/functions/kvr_f_reference_text.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_qsubscript";
enum Line : int { l_position = 101, l_empty_name, l_bare_prefix };

RefRecord& parse(const Value* text) { return *rt_var_ref(rt_linear_parse_ref(rt_var_string_of(text))); }

// A part position: FUNCTION outside -1..63.
int32_t part_arg(const Value* n) {
  const int32_t position = rt_func_int_arg(n);
  // The upper bound also limits how far rt_func_qsubscript_set can extend the subscripts.
  if (position < -1 || position > kMaxSubscripts) rt_raise_kind(ek_function, kModule, l_position, n);
  return position;
}

const Value* empty() { return rt_var_push_bytes(0, nullptr); }

// The name of the reference as $QSUBSCRIPT(ref, 0) gives it.
const Value* name_text(const RefRecord& ref) {
  const std::string_view name = rt_var_string_view(ref.name);
  const std::string_view prefix = ref.ref_kind == rk_global ? "^" : ref.ref_kind == rk_ssvn ? "^$" : "";
  Value* out = rt_var_alloc_string(prefix.size() + name.size());
  // The inner copy returns the prefix's length, which is the offset of the name: after "^$" it
  // starts at byte 2.
  name.copy(rt_var_string_bytes(out) + prefix.copy(rt_var_string_bytes(out), prefix.size()), name.size());
  return out;
}

// SET $QSUBSCRIPT(var, 0): the reference renamed, its kind from the prefix of the name.
void rename(RefRecord& ref, const Value* v) {
  const Value* text = rt_var_string_of(v);
  std::string_view name = rt_var_string_view(text);
  if (name.empty()) rt_raise_kind(ek_function, kModule, l_empty_name, v);
  if (!name.starts_with('^')) {
    ref.ref_kind = rk_local;
    // A local name drops the environment, while the branch for "^" names below leaves it as it
    // was.
    ref.nspace = nullptr;
    ref.name = text;
    return;
  }
  // Tested before "^" is stripped, since a "^$" name also starts with "^".
  const bool ssvn = name.starts_with("^$");
  name.remove_prefix(ssvn ? 2 : 1);
  if (name.empty()) rt_raise_kind(ek_function, kModule, l_bare_prefix, v);
  ref.ref_kind = ssvn ? rk_ssvn : rk_global;
  // Stored without its prefix, which name_text adds back from the kind.
  ref.name = rt_var_push_bytes(name.size(), name.data());
}

}  // namespace

const Value* rt_func_qsubscript_length(const Value* ref) { return rt_var_push_int(parse(ref).count); }

const Value* rt_func_qsubscript_get(const Value* ref, const Value* n) {
  const RefRecord& parsed = parse(ref);
  const int32_t position = part_arg(n);
  if (position == -1) return parsed.ref_kind == rk_global && parsed.nspace ? parsed.nspace : empty();
  if (position == 0) return name_text(parsed);
  return position <= parsed.count ? parsed.subscripts[position - 1] : empty();
}

const Value* rt_func_qsubscript_set(const Value* old, const Value* n, const Value* v) {
  const int32_t position = part_arg(n);
  RefRecord& ref = parse(old);
  if (position == -1) {
    const Value* environment = rt_var_string_of(v);
    // Setting the environment makes any reference a global, even when the new environment is empty
    // and stored as null.
    ref.ref_kind = rk_global;
    ref.nspace = rt_var_string_length(environment) == 0 ? nullptr : environment;
  } else if (position == 0) {
    rename(ref, v);
  } else {
    while (ref.count < position - 1) ref.subscripts[ref.count++] = empty();
    ref.subscripts[position - 1] = v;
    // The count only grows. Setting part 4 of a reference with two subscripts fills part 3 with an
    // empty string and ends at 4, while setting part 1 leaves it at 2.
    if (ref.count < position) ref.count = position;
  }
  return kvr_f_reference_text(ref, nullptr);
}

}  // namespace kovra
