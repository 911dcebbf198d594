#include "engine/storage/btree/db_gbl_map.h"

#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_name_context.h"

namespace kovra {

namespace {

// The two namespaces with fixed roles, as Values (a 16-bit length, then the bytes).
alignas(2) constexpr unsigned char kSystem[] = {4, 0, '%', 'S', 'Y', 'S'};
alignas(2) constexpr unsigned char kTemp[] = {4, 0, 'T', 'E', 'M', 'P'};

// Routine source, includes, macros and objects: a routine named with "%" is a system one.
bool routine_global(std::string_view name) {
  return name == "ROUTINE" || name == "rINC" || name == "rMAC" || name == "rOBJ";
}

bool percent_string(const Value* v) {
  return v && rt_var_is_string(v) && rt_var_string_length(v) > 0 && rt_var_string_bytes(v)[0] == '%';
}

}  // namespace

bool db_gbl_map_database(RefRecord& ref, bool fill_current) {
  const std::string_view name = ref.name ? rt_var_string_view(ref.name) : std::string_view();
  if (name.empty()) rt_raise_kind(ek_name, "db_gbl_map", __LINE__);
  if (name.front() == '%') {
    ref.nspace = rt_var_at(kSystem);
    return false;
  }
  if (name.starts_with("mtemp")) {
    ref.nspace = rt_var_at(kTemp);
    return false;
  }
  const bool given = ref.nspace != nullptr;
  if (given && rt_var_string_length(ref.nspace) != 0) return false;
  if (ref.count > 0 && percent_string(ref.subscripts[0]) && routine_global(name)) {
    ref.nspace = rt_var_at(kSystem);
    return false;
  }
  if (!given && !fill_current) return false;
  ref.nspace = rt_name_utils_push_namespace();
  return true;
}

}  // namespace kovra
