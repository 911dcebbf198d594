/*
 * Checks values that cross the library interface and copies them whole in either direction.
 */
#include "engine/runtime/zdll/rt_zdll_value.h"

#include <cstring>

namespace kovra {

bool rt_zdll_value_valid(const kovra_value* v) {
  const uint16_t header = v->header;
  return header <= kMaxStringLength || header == KOVRA_VALUE_INT32 || header == KOVRA_VALUE_INT64 ||
         header == KOVRA_VALUE_DOUBLE;
}

const Value* rt_zdll_push_value(const kovra_value* v) { return rt_var_push_copy(rt_zdll_value_in(v)); }

void rt_zdll_value_out(const Value* v, kovra_value* buffer) { std::memcpy(buffer, v, rt_var_size(v)); }

// A zero header is a string of length 0, so nothing after it needs writing.
void rt_zdll_value_empty(kovra_value* buffer) { buffer->header = 0; }

}  // namespace kovra
