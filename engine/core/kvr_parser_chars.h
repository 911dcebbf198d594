// Character classes of the compiler, shared with the entry point, the routine
// compiler and the pattern translator, and the names and labels built on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/rt_var.h"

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

// Only this many characters of a name or label are looked at.
inline constexpr std::size_t kNameSignificant = 31;

// Leading label characters: an optional "%", then letters and digits (digits alone too).
std::size_t kvr_parser_label_length(const char* text, std::size_t length);
bool kvr_parser_is_label(const Value* text);

struct NameLength {
  std::size_t count;   // leading name characters
  std::size_t looked;  // characters looked at
};
// "%" or a letter, then letters and digits; 0 when the first character cannot start one.
NameLength kvr_parser_name_length(std::size_t length, const char* text);
bool kvr_parser_is_name(const Value* text);

}  // namespace kovra
