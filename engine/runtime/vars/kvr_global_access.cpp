// The reference dispatch's way into the global access layer.
#include "engine/runtime/vars/kvr_global.h"

namespace kovra {

// A null result means either no value or an operation that returns nothing, so the caller must
// tell them apart by `op`; `b` is read for vo_set_bit alone.
const Value* kvr_global_access(VariableOp op, RefRecord& ref, const Value* a, const Value* b) {
  switch (op) {
    case vo_get:
      return kvr_global_get(ref);
    case vo_get_defined:
      // With true, an absent node comes back as null and stays distinct from a stored empty
      // string.
      return kvr_global_get_defined(ref, true);
    case vo_data:
      return kvr_global_data(ref);
    case vo_order:
      return kvr_global_order(ref, a);
    case vo_query:
      return kvr_global_query(ref, a);
    case vo_set:
      kvr_global_set(ref, a);
      return nullptr;
    case vo_set_bit:
      kvr_global_set_bit(ref, a, b);
      return nullptr;
    case vo_increment:
      return kvr_global_increment(ref, a);
    case vo_kill:
      kvr_global_kill(ref);
      return nullptr;
    case vo_kvalue:
      kvr_global_kvalue(ref);
      return nullptr;
    case vo_ksubscripts:
      kvr_global_ksubscripts(ref);
      return nullptr;
  }
  // An operation without a case ends here with null, touching no global.
  return nullptr;
}

}  // namespace kovra
