// The binary arithmetic operators of M. Strings are taken by numeric interpretation;
// each operator returns a new typed number on the StringStack.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

const Value* rt_binary_oper_add(const Value* left, const Value* right);
const Value* rt_binary_oper_multiply(const Value* left, const Value* right);
const Value* rt_binary_oper_divide(const Value* left, const Value* right);
const Value* rt_binary_oper_modulo(const Value* left, const Value* right);
const Value* rt_binary_oper_int_divide(const Value* left, const Value* right);
const Value* rt_binary_oper_power(const Value* base, const Value* exponent);

}  // namespace kovra
