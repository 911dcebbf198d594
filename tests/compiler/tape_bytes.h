// Expected tapes of the compiler tests, written as byte pieces joined together.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kovra::test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
inline Bytes op(std::initializer_list<int> bytes) { return Bytes(bytes.begin(), bytes.end()); }
// An opcode with an inline counted text.
inline Bytes counted(int opcode, const std::string& text) {
  Bytes b{uint8_t(opcode), uint8_t(text.size()), uint8_t(text.size() >> 8)};
  for (const char ch : text) b.push_back(uint8_t(ch));  // insert() trips a false GCC 12 bounds warning
  return b;
}
// An inline typed constant: its header, then its body.
template <class T>
Bytes typed(uint16_t header, T x) {
  Bytes b{218, uint8_t(header), uint8_t(header >> 8)};
  const auto* p = reinterpret_cast<const uint8_t*>(&x);
  for (std::size_t i = 0; i < sizeof x; ++i) b.push_back(p[i]);
  return b;
}
inline Bytes str(const std::string& text) { return counted(218, text); }
inline Bytes i32(int32_t x) { return typed(0xFFFF, x); }
inline Bytes i64(int64_t x) { return typed(0xFFFE, x); }
inline Bytes dbl(double x) { return typed(0xFFFD, x); }
// An opcode with an empty site slot, then an inline counted text.
inline Bytes site(int opcode, const std::string& text) {
  Bytes b{uint8_t(opcode), 0, 0, uint8_t(text.size()), uint8_t(text.size() >> 8)};
  for (const char ch : text) b.push_back(uint8_t(ch));
  return b;
}
// An unsubscripted local read in an expression: its value.
inline Bytes local(const std::string& name) { return site(239, name); }
// SET of one unsubscripted local, after the value.
inline Bytes set_local(const std::string& name) { return site(188, name); }
// A constant in line read in place (op_push_inline_view, 165), as the value of a SET of
// one local has it, for op_push_inline's 218.
inline Bytes in_place(Bytes constant) {
  constant[0] = 165;
  return constant;
}
// A local as a target.
inline Bytes ref(const std::string& name) { return counted(229, name); }
inline const Bytes one = i32(1), two = i32(2), three = i32(3);
// An arithmetic operator that carries its int32 right side: op_add_int (242),
// op_subtract_int, op_multiply_int, op_modulo_int, op_int_divide_int (246).
inline Bytes int_op(int opcode, int32_t x) {
  const auto u = static_cast<uint32_t>(x);
  return {uint8_t(opcode), uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

}  // namespace kovra::test
