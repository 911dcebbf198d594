/*
 * Turns numbers and printf arguments into counted strings through a measured or fixed buffer, and
 * cuts or searches such strings by 1-based position, which leaves 0 free to mean absent.
 */
#include "client/binstring.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>

namespace kovra::client {

binstring Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  // The measuring call uses up the arguments, so the writing call needs its own copy.
  va_copy(again, arguments);
  const int needed = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  binstring result;
  if (needed > 0) {
    result.SetLength(uint32_t(needed));
    // The extra byte is the closing 0x00, which lands on the string's own terminator.
    std::vsnprintf(result.data(), size_t(needed) + 1, format, again);
  }
  va_end(again);
  return result;
}

binstring IntToStr(int32_t value) { return Int64ToStr(value); }

binstring Int64ToStr(int64_t value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return binstring(text, uint32_t(end - text));
}

binstring FloatToStr(double value) { return FloatToStr(value, 6); }

binstring FloatToStr(double value, int digits) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits).ptr;
  binstring result(text, uint32_t(end - text));
  // to_chars writes lower case: 1234567 with 6 digits gives 1.23457e+06 and becomes 1.23457E+06.
  for (uint32_t i = 0; i < result.length(); ++i)
    if (result.data()[i] >= 'a' && result.data()[i] <= 'z') result.data()[i] = char(result.data()[i] - 'a' + 'A');
  return result;
}

binstring Copy(const binstring& string, uint32_t position, uint32_t count) {
  if (position < 1) position = 1;
  // This return also keeps the unsigned subtraction below from wrapping. With length 10 and
  // position 3 the room is 6, bytes 3 to 8.
  if (position >= string.length()) return {};
  const uint32_t room = string.length() - position - 1;
  return binstring(string.data() + position - 1, count < room ? count : room);
}

uint32_t Pos(char byte, const binstring& string) {
  for (uint32_t i = 0; i < string.length(); ++i)
    if (string.data()[i] == byte) return i + 1;
  return 0;
}

uint32_t PosAfter(char byte, char marker, const binstring& string) {
  const uint32_t start = Pos(marker, string);
  if (start == 0) return 0;
  // A 1-based position used as an index is already the byte after the marker.
  for (uint32_t i = start; i < string.length(); ++i)
    if (string.data()[i] == byte) return i + 1;
  return 0;
}

}  // namespace kovra::client
