/*
 * Builds a global reference on the StringStack from a name's bytes and ready-made Values.
 */
#include "engine/runtime/vars/kvr_global_ref.h"

namespace kovra {

RefRecord& kvr_global_ref(const Value* nspace, std::string_view name, std::initializer_list<const Value*> subscripts) {
  const Value* global = rt_var_push_bytes(name.size(), name.data());
  RefRecord& ref = *rt_var_ref(rt_var_push_ref());
  ref.ref_kind = rk_global;
  ref.nspace = nspace;
  ref.name = global;
  // Only pointers are stored, so the subscript Values must outlive the reference.
  for (const Value* subscript : subscripts) ref.subscripts[ref.count++] = subscript;
  return ref;
}

}  // namespace kovra
