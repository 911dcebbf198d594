#include "engine/storage/btree/db_gbl_map.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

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

bool same_name(const Value* v, const ProcessContext& context) {
  return rt_var_string_length(v) == context.namespace_length &&
         std::memcmp(rt_var_string_bytes(v), context.namespace_name, context.namespace_length) == 0;
}

// The namespace's name as a Value that lives as long as the process: one per name used
// (a namespace names a database, so they are few).
const Value* lasting_name(const ProcessContext& context) {
  static std::mutex guard;
  static std::vector<std::unique_ptr<unsigned char[]>> made;
  const std::lock_guard<std::mutex> hold(guard);
  for (const auto& bytes : made) {
    if (same_name(rt_var_at(bytes.get()), context)) return rt_var_at(bytes.get());
  }
  const uint16_t length = context.namespace_length;
  auto bytes = std::make_unique<unsigned char[]>(2 + std::size_t(length));
  std::memcpy(bytes.get(), &length, 2);
  std::memcpy(bytes.get() + 2, context.namespace_name, length);
  made.push_back(std::move(bytes));
  return rt_var_at(made.back().get());
}

// The current namespace's lasting name, the one this thread used last first.
const Value* current_namespace() {
  thread_local const Value* last = nullptr;
  const ProcessContext& context = rt_name_utils_context();
  if (last == nullptr || !same_name(last, context)) last = lasting_name(context);
  return last;
}

}  // namespace

bool db_gbl_map_by_name(const Value* name) { return !routine_global(rt_var_string_view(name)); }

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
  ref.nspace = current_namespace();
  return true;
}

}  // namespace kovra
