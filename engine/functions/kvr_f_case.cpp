/*
 * Maps a string's letter case byte by byte; both entry points share one helper and differ only in
 * the table function they hand it.
 */
#include "engine/functions/kvr_f_case.h"

#include "engine/core/db_collation.h"

namespace kovra {

namespace {

const Value* mapped(const Value* v, void (*map)(const char*, std::size_t, char*)) {
  // Anything but a string bypasses the table.
  if (!rt_var_is_string(v)) return rt_var_push_copy(v);
  const std::size_t n = rt_var_string_length(v);
  Value* out = rt_var_alloc_string(n);
  map(rt_var_string_bytes(v), n, rt_var_string_bytes(out));
  return out;
}

}  // namespace

const Value* kvr_f_zucase(const Value* v) { return mapped(v, collation_upper); }

const Value* kvr_f_zlcase(const Value* v) { return mapped(v, collation_lower); }

}  // namespace kovra
