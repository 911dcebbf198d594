/*
 * Switches the process to another namespace: the name is upper-cased, compared with the current
 * one and looked up in the configuration, and the shared context is changed only after that lookup
 * succeeded, so a refused name leaves the old namespace whole.
 */
#include "engine/runtime/vars/rt_namespace.h"

#include <cstring>

#include "engine/core/db_collation.h"
#include "engine/core/rt_compare.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_name_context.h"

namespace kovra {

void rt_namespace_switch(const Value* name) {
  const StringStackMark mark;
  const Value* text = rt_var_string_of(name);
  const std::size_t length = rt_var_string_length(text);
  Value* wanted = rt_var_alloc_string(length);
  char* bytes = rt_var_string_bytes(wanted);
  collation_upper(rt_var_string_bytes(text), length, bytes);
  ProcessContext& context = rt_name_utils_context();
  if (rt_compare_bytes(bytes, length, context.namespace_name, context.namespace_length) == 0) return;
  // No database has a name beyond 31 characters; the context holds no longer one.
  const int index = length > kMaxNameLength ? -1 : db_config_namespace_index(wanted);
  if (index < 0) rt_raise_mcode(26, ek_namespace, "rt_namespace", 76);
  std::memcpy(context.namespace_name, bytes, length);
  // At most 31 here, because a longer name got index -1 and raised above, so the narrowing loses
  // nothing.
  context.namespace_length = uint16_t(length);
  context.namespace_database = index;
  rt_naked_reset(2);
}

}  // namespace kovra
