// Counted, binary-safe byte strings and the text helpers the client library is built on:
// number texts, the bounded substring `Copy` the protocol parsing inherits, byte search.
#pragma once

#include <cstdint>
#include <string>

namespace kovra::client {

// Bytes with a count; a 0x00 always follows the last byte, and bytes inside may be 0x00.
class binstring {
 public:
  binstring() = default;
  binstring(const char* text) : bytes_(text == nullptr ? "" : text) {}  // NOLINT: texts convert
  binstring(const void* bytes, uint32_t length) : bytes_(static_cast<const char*>(bytes), length) {}

  binstring& operator=(const char* text) {
    bytes_ = text == nullptr ? "" : text;
    return *this;
  }
  void add(const binstring& more) { bytes_ += more.bytes_; }
  void add(const void* bytes, uint32_t length) { bytes_.append(static_cast<const char*>(bytes), length); }
  void add_byte(char byte) { bytes_.push_back(byte); }
  // Resizes, keeping the leading bytes; new bytes are 0x00.
  void SetLength(uint32_t length) { bytes_.resize(length); }
  // Removes the first `count` bytes.
  void drop_front(uint32_t count) { bytes_.erase(0, count); }

  uint32_t length() const { return uint32_t(bytes_.size()); }
  const char* data() const { return bytes_.c_str(); }
  char* data() { return bytes_.data(); }
  unsigned char at(uint32_t index) const { return static_cast<unsigned char>(bytes_[index]); }
  bool operator==(const binstring& other) const = default;

 private:
  std::string bytes_;
};

// printf-style formatting into a string of any length; a "%c" of 0 stays in it.
binstring Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
binstring IntToStr(int32_t value);
binstring Int64ToStr(int64_t value);
// "%G": six significant digits, the exponent form (E, sign, two digits at least) for very
// large and very small values; "." whatever the caller's locale.
binstring FloatToStr(double value);
// The same with `digits` significant digits.
binstring FloatToStr(double value, int digits);
// Up to `count` bytes from the 1-based `position`, never reaching the last two bytes of
// `string`: min(count, length - position - 1) bytes; empty when position >= length.
binstring Copy(const binstring& string, uint32_t position, uint32_t count);
// 1-based position of the first `byte`; 0 when absent.
uint32_t Pos(char byte, const binstring& string);
// 1-based position of the first `byte` after the first `marker`; 0 when either is absent.
uint32_t PosAfter(char byte, char marker, const binstring& string);

}  // namespace kovra::client
