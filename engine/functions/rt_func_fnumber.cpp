/*
 * Turns a number and a set of format codes into text in stages. The codes are read into flags,
 * then the number is printed as plain digits, with a leading minus when negative. That minus is
 * taken off and remembered, so grouping and the swap of the decimal mark see only digits and a
 * point. The sign, or what stands for it, is joined on last.
 */
#include "engine/functions/rt_func_fnumber.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_func_fnumber";
constexpr int kSyntaxLine = 140;
constexpr int kCommaPointLine = 150;
constexpr int kCodeErrorCode = 2;
constexpr int kMaxDecimals = 12;
// A double printed in full: 309 integer digits, the point, 12 decimals, the sign.
constexpr int kDigitsRoom = 340;

struct Codes {
  bool plus = false, minus = false, comma = false, point = false, parens = false, trailing = false;
};

// Repeating a code only sets its flag again. The value `codes` is not read here, it just goes
// along with the errors.
Codes read_codes(std::string_view text, const Value* codes) {
  Codes c;
  for (const char code : text) {
    switch (code) {
      case '+': c.plus = true; break;
      case '-': c.minus = true; break;
      case ',': c.comma = true; break;
      case '.': c.point = true; break;
      case 'P': case 'p': c.parens = true; break;
      case 'T': case 't': c.trailing = true; break;
      default: rt_raise_mcode(kCodeErrorCode, ek_fnsyntax, kModule, kSyntaxLine, codes);
    }
  }
  // Conflicts are looked for after the loop, so the order of the codes does not matter: "P+" and
  // "+P" raise the same error.
  if (c.parens && (c.plus || c.minus || c.trailing)) rt_raise_mcode(kCodeErrorCode, ek_fnsyntax, kModule, kSyntaxLine, codes);
  if (c.comma && c.point) rt_raise_mcode(kCodeErrorCode, ek_function, kModule, kCommaPointLine, codes);
  return c;
}

std::string printed(const char* format, int decimals, double x) {
  char text[kDigitsRoom];
  const int n = std::snprintf(text, sizeof text, format, decimals, x);
  // snprintf returns the length it wanted, or a negative number on failure. The clamp keeps the
  // copy inside the buffer and turns a failure into an empty string.
  return std::string(text, std::size_t(std::clamp(n, 0, int(sizeof text) - 1)));
}

// The digits of the number, with a leading "-" when negative.
std::string digits_of(const Value* number, int decimals) {
  // Other kinds are printed as integers, so their decimals can only be zeros: 5 with 2 decimals
  // gives "5.00".
  if (rt_var_kind(number) != vk_double) {
    std::string text = std::to_string(rt_var_integer(number));
    if (decimals > 0) {
      text += '.';
      text.append(std::size_t(decimals), '0');
    }
    return text;
  }
  const double x = rt_var_double(number);
  if (decimals >= 0) return printed("%.*f", decimals, x);
  // Without a number of decimals, up to six are kept, less their trailing zeros: "2.500000"
  // becomes "2.5". The point stops the trimming, so 1200 keeps its own zeros.
  std::string text = printed("%.*f", 6, x);
  const std::size_t point = text.find('.');
  if (x == 0) return text.substr(0, point);
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Groups of three digits of the integer part, counted leftwards from the point.
std::string grouped(std::string_view integer, char separator) {
  std::string out;
  for (std::size_t i = 0; i < integer.size(); ++i) {
    // For "1234567" separators go in before indexes 1 and 4, where 6 and 3 digits remain, giving
    // 1,234,567.
    if (i != 0 && (integer.size() - i) % 3 == 0) out += separator;
    out += integer[i];
  }
  return out;
}

}  // namespace

const Value* rt_func_fnumber_format(const Value* value, const Value* codes_value, const Value* decimals_value) {
  const Value* number;
  rt_var_to_number(value, &number, nm_numeric);
  // -1 marks absent decimals, which differs from 0, the request for a whole number.
  const int decimals = decimals_value ? std::clamp(rt_func_int_arg(decimals_value), 0, kMaxDecimals) : -1;
  const Codes codes = read_codes(rt_func_text_arg(codes_value), codes_value);

  std::string text = digits_of(number, decimals);
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  // Zero is never negative, even when it prints as "-0.00".
  if (text.find_first_not_of("0.") == std::string::npos) negative = false;
  const bool zero = rt_var_kind(number) == vk_double ? rt_var_double(number) == 0 : rt_var_integer(number) == 0;
  if (decimals < 0 && !zero && text.size() > 1 && text[0] == '0' && text[1] == '.') text.erase(0, 1);

  if (codes.comma || codes.point) {
    // Without a point, npos is cut down to the length: the whole text is then the integer part and
    // the fraction is empty.
    const std::size_t point = std::min(text.find('.'), text.size());
    std::string fraction = text.substr(point);
    if (codes.point && !fraction.empty()) fraction[0] = ',';
    text = grouped(std::string_view(text).substr(0, point), codes.comma ? ',' : '.') + fraction;
  }

  // The sign's place: a mark before the digits, after them, or parentheses around them.
  std::string_view before, after;
  if (codes.plus && !codes.minus && !zero) {
    before = negative ? "-" : "+";
    if (codes.trailing) after = negative ? "-" : " ";
  } else if (codes.parens) {
    // A number that is not negative gets blanks where the parentheses would be, so "(5)" and " 5 "
    // are equally wide.
    before = negative ? "(" : " ";
    after = negative ? ")" : " ";
  } else if (codes.trailing) {
    after = negative ? "-" : " ";
  } else if (negative && !codes.minus) {
    before = "-";
  }
  std::string result;
  result.reserve(before.size() + text.size() + after.size());
  result.append(before).append(text).append(after);
  return rt_var_push_bytes(result.size(), result.data());
}

}  // namespace kovra
