// The three forms in which the editor shows and reads a code: a character, a decimal
// number and "0x" with two hexadecimal digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

enum class CellForm { symbol, dec, hex };

// The code as shown in a cell, UTF-8. A symbol is the ISO-8859-1 character of the code;
// the control codes 0 to 31 and 127 to 159 show as an empty text.
std::string ce_cell_text(uint8_t code, CellForm form);

// The code an edited text stores, or nothing when it changes nothing:
// - symbol: the first character of the UTF-8 text when ISO-8859-1 has it; an empty text
//   or a character outside ISO-8859-1 stores nothing;
// - dec: a decimal integer, hex: "0x" and hexadecimal digits; a text that does not read
//   stores 0, and a number stores its low 8 bits.
std::optional<uint8_t> ce_cell_code(const std::string& text, CellForm form);

}  // namespace kovra
