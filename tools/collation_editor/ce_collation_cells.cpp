/*
 * Converts between a one-byte code and its cell text as a character, a decimal or a hexadecimal
 * number. Characters are Latin-1 codes carried as UTF-8. The way back is not a full inverse:
 * control codes show as an empty text, and an empty symbol text stores nothing.
 */
#include "tools/collation_editor/ce_collation_cells.h"

#include <charconv>
#include <cstdio>

namespace kovra {

namespace {

bool is_control(uint8_t code) { return code < 32 || (code >= 127 && code < 160); }

std::string utf8_of(uint8_t code) {
  if (code < 0x80) return std::string(1, char(code));
  // The top two bits go into the lead byte and the low six into the second: 0xE9 gives C3 A9.
  return {char(0xC0 | (code >> 6)), char(0x80 | (code & 0x3F))};
}

// The first character of a UTF-8 text when it lies in 0..255.
std::optional<uint8_t> first_latin1_character(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto lead = uint8_t(text[0]);
  if (lead < 0x80) return lead;
  // Two-byte sequences C2 and C3 carry U+0080 to U+00FF.
  if ((lead == 0xC2 || lead == 0xC3) && text.size() >= 2 && (uint8_t(text[1]) & 0xC0) == 0x80) {
    // C3 A9 gives (3 << 6) | 0x29, which is 0xE9; any text after the first character is ignored.
    return uint8_t(((lead & 0x1F) << 6) | (uint8_t(text[1]) & 0x3F));
  }
  return std::nullopt;
}

// The whole text as an integer in `base` (an optional sign first); 0 when it does not read.
int64_t number_or_zero(const std::string& digits, int base) {
  std::string_view rest(digits);
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
  // from_chars skips no blanks and stops at the first non-digit, so " 12" and "12x" both give 0,
  // as does a number too large for 64 bits.
  if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) return 0;
  return negative ? -value : value;
}

}  // namespace

std::string ce_cell_text(uint8_t code, CellForm form) {
  switch (form) {
    case CellForm::symbol:
      return is_control(code) ? std::string() : utf8_of(code);
    case CellForm::dec:
      return std::to_string(code);
    case CellForm::hex: {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02X", code);
      return text;
    }
  }
  return {};
}

std::optional<uint8_t> ce_cell_code(const std::string& text, CellForm form) {
  switch (form) {
    case CellForm::symbol:
      return first_latin1_character(text);
    case CellForm::dec:
      // Only the low byte is kept: "300" stores 44 and "-1" stores 255.
      return uint8_t(number_or_zero(text, 10) & 0xFF);
    case CellForm::hex:
      // number_or_zero accepts a sign, so it is ruled out here; otherwise "0x-1" would store 255.
      // A capital X, as in "0X41", stores 0 too.
      if (text.size() < 3 || text.compare(0, 2, "0x") != 0 || text[2] == '-' || text[2] == '+') return uint8_t(0);
      return uint8_t(number_or_zero(text.substr(2), 16) & 0xFF);
  }
  return std::nullopt;
}

}  // namespace kovra
