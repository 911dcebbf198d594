/*
 * Writes compiled code into a fixed buffer, least significant byte first. The put functions share
 * one bounds check, while joining two tapes has its own, slightly lower limit. Reset and restore
 * only move the two positions; the old bytes stay until later writes cover them.
 */
#include "engine/compiler/rt_op_lenta.h"

#include <cstring>

#include "engine/core/rt_error.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_op_lenta";

// The error place names the operation that overflowed.
void put(OpLenta& tape, const uint8_t* bytes, std::size_t n, int line) {
  // Checked before the copy, so a refused write changes nothing. At length 32,767 one byte still
  // fits, but a word raises.
  if (static_cast<std::size_t>(tape.length) + n > kOpLentaSize) rt_raise_kind(ek_maxobjcode, kModule, line);
  std::memcpy(tape.data + tape.length, bytes, n);
  tape.length += static_cast<int32_t>(n);
}

}  // namespace

void rt_op_lenta_put_byte(OpLenta& tape, uint8_t x) { put(tape, &x, 1, 32); }

void rt_op_lenta_put_word(OpLenta& tape, uint16_t x) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8)};
  put(tape, bytes, sizeof bytes, 44);
}

void rt_op_lenta_put_dword(OpLenta& tape, uint32_t x) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
                            static_cast<uint8_t>(x >> 24)};
  put(tape, bytes, sizeof bytes, 56);
}

void rt_op_lenta_append(OpLenta& to, const OpLenta& from) {
  // The joint length must stay below the buffer size: 32,000 and 767 bytes join, 32,000 and 768
  // raise.
  if (static_cast<std::size_t>(to.length) + from.length >= kOpLentaSize) rt_raise_kind(ek_maxobjcode, kModule, 133);
  std::memcpy(to.data + to.length, from.data, from.length);
  to.length += from.length;
}

void rt_op_lenta_reset(OpLenta& tape) {
  tape.read_pos = 0;
  tape.length = 0;
}

OpLentaPos rt_op_lenta_save_pos(const OpLenta& tape) { return {tape.read_pos, tape.length}; }

void rt_op_lenta_restore_pos(OpLentaPos saved, OpLenta& tape) {
  tape.read_pos = saved.read_pos;
  tape.length = saved.length;
}

}  // namespace kovra
