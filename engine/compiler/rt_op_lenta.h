// The object-code tape: one fixed buffer of compiled code that the compiler appends to
// and the interpreter reads from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

inline constexpr std::size_t kOpLentaSize = 32768;

struct OpLenta {
  uint8_t data[kOpLentaSize];
  int32_t read_pos;  // next byte the interpreter fetches
  int32_t length;    // bytes written
};

// A tape's place, to compile code at its end and come back.
struct OpLentaPos {
  int32_t read_pos;
  int32_t length;
};

// Appends at the length, little-endian; MAXOBJCODE when the tape would pass
// kOpLentaSize bytes, with nothing written.
void rt_op_lenta_put_byte(OpLenta& tape, uint8_t x);
void rt_op_lenta_put_word(OpLenta& tape, uint16_t x);
void rt_op_lenta_put_dword(OpLenta& tape, uint32_t x);

// Reads at the read position, little-endian, and steps past; the code is trusted to hold
// the operand. Inline: the interpreter reads every operand through them.
inline uint16_t rt_op_lenta_get_word(OpLenta& tape) {
  const uint8_t* p = tape.data + tape.read_pos;
  tape.read_pos += 2;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t rt_op_lenta_get_dword(OpLenta& tape) {
  const uint8_t* p = tape.data + tape.read_pos;
  tape.read_pos += 4;
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Appends the whole of `from`; MAXOBJCODE when the joint length would pass 32,767 bytes.
void rt_op_lenta_append(OpLenta& to, const OpLenta& from);

void rt_op_lenta_reset(OpLenta& tape);
OpLentaPos rt_op_lenta_save_pos(const OpLenta& tape);
void rt_op_lenta_restore_pos(OpLentaPos saved, OpLenta& tape);

}  // namespace kovra
