// The check of a compiled routine object when it is loaded. M code can SET ^rOBJ, and the
// interpreter reads the operands of loaded code in place without checks, so an object
// is judged once, whole, before a routine slot takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kovra {

// The place line ("kvr_runtime") of each kind of fault.
enum BytecodeFault : int {
  bf_header = 9101,    // magic, version, sizes against the length
  bf_pool = 9102,      // a pool operand or line text outside the pool, or of the wrong kind
  bf_label = 9103,     // a label's name, line or formal count
  bf_record = 9104,    // line record lengths, the end record
  bf_code = 9105,      // an unassigned code, or one that has no place in a line, or runs past it
  bf_count = 9106,     // a count operand above its limit
  bf_jump = 9107,      // a jump that lands neither on an instruction of its line nor at its end
  bf_line_end = 9108,  // a line whose code ends otherwise than with op_end_of_line or a SYNTAX raise
  bf_checksum = 9109,  // the loader's: the header's CRC-32 differs from the bytes'
};

// The object's first fault, nothing when it is sound; no error is recorded. The checksum
// is the loader's to compare.
std::optional<BytecodeFault> kvr_bytecode_fault(const uint8_t* object, std::size_t length);

// Bytes of the instruction at `at` (opcode, extended code, operands), or 0 when its code
// is unassigned or it does not end by `end` (or holds op_call_operands deeper than
// kMaxOperandCallDepth). Operand values are not judged.
std::size_t kvr_bytecode_instruction_size(const uint8_t* at, const uint8_t* end);

// Bytes of the constant Value at `at` (a string, int32, int64 or double), or 0 when it is
// of another kind or does not end by `end`.
std::size_t kvr_bytecode_constant_size(const uint8_t* at, const uint8_t* end);

}  // namespace kovra
