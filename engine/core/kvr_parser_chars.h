// Character classes of the compiler, shared with the entry point, the routine
// compiler and the pattern translator.
#pragma once

#include <cstdint>

namespace kovra {

enum CharClass : uint32_t {
  cc_digit = 0x01,
  cc_letter = 0x02,
  cc_punctuation = 0x04,
  cc_white = 0x08,
  cc_terminator = 0x10,   // ends an expression
  cc_number = 0x20,       // may stand in a number
};

// Builds the table once per process; building it again is harmless.
void kvr_parser_init_char_classes();

// The classes of a byte (the table is built on first use).
uint32_t kvr_char_classes(unsigned char c);

inline bool kvr_char_is(unsigned char c, uint32_t classes) { return (kvr_char_classes(c) & classes) != 0; }

}  // namespace kovra
