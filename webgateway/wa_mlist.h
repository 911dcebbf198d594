// TMList: builds and reads M lists (the list encoding of the engine's $LIST functions) on
// the gateway's side of the client protocol. It writes strings, integers, decimals with
// a fixed exponent of -8 and undefined elements, and reads every element form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kovra {

// One value given to TMList::lb: an integer (32-bit), a floating value or a text become
// an element; a pointer becomes an undefined element; any other kind (booleans,
// characters, 64-bit integers) appends nothing.
class MListValue {
 public:
  enum class Kind { integer, floating, text, pointer, other };

  MListValue(int value) : kind_(Kind::integer), integer_(value) {}
  MListValue(double value) : kind_(Kind::floating), floating_(value) {}
  MListValue(std::string_view text) : kind_(Kind::text), text_(text) {}
  MListValue(const std::string& text) : kind_(Kind::text), text_(text) {}
  MListValue(const char* text) : kind_(Kind::text), text_(text) {}
  MListValue(const void*) : kind_(Kind::pointer) {}
  MListValue(std::nullptr_t) : kind_(Kind::pointer) {}
  MListValue(bool) : kind_(Kind::other) {}
  MListValue(char) : kind_(Kind::other) {}
  MListValue(long) : kind_(Kind::other) {}
  MListValue(long long) : kind_(Kind::other) {}

  Kind kind() const { return kind_; }
  int32_t integer() const { return integer_; }
  double floating() const { return floating_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_;
  int32_t integer_ = 0;
  double floating_ = 0;
  std::string_view text_;
};

class TMList {
 public:
  static constexpr std::size_t kMaxListLength = 32768;

  TMList() = default;
  TMList(std::initializer_list<MListValue> values);

  void SetAllList(std::string_view text);
  void ClearList() { length_cached_ = false; }
  const std::string& data() const { return data_; }

  int32_t GetLength();
  std::string GetList(int32_t i);
  int32_t GetIli(int32_t i);
  bool IsEmpty(int32_t) const { return false; }

  // Builds a list from the values; raises std::runtime_error "MAX LIST LENGTH (32768)
  // EXCEEDED" as soon as it passes 32768 bytes, storing nothing.
  std::string lb(std::initializer_list<MListValue> values) const;

  static std::string MakeStringList(std::string_view text);
  static std::string MakeIntList(int64_t value);
  std::string MakeFloatList(double value) const;
  static std::string MakeEmptyList() { return std::string(1, '\x01'); }

  // Sets element i from a text: an integer element when the text is an integer's own
  // decimal form, a decimal element when it is a number's own general form with at most
  // 8 decimal places that the element carries exactly, else a string element.
  void SetList(int32_t i, std::string_view text);
  void SetIli(int32_t i, int32_t value);
  void ReplaceList(int32_t i, std::string_view element);

  std::string AsString() const;
  static double StrToFloatDef(std::string_view text, double default_value);

 private:
  bool length_cached_ = false;
  int32_t length_ = 0;
  std::string data_;
  int32_t decimals_ = 8;
};

// A text read as a number: an optional "-", digits with at most one ".", and an
// exponent "E", an optional "-" and digits; `default_value` otherwise.
double StrToFloatDef(std::string_view text, double default_value);

// A floating value in the general format with `digits` significant digits (1 to 15),
// "." as the separator, the exponent form (such as 1.5E20 or 1E-5) where the fixed form
// cannot show it.
std::string mlist_general_float(double value, int digits);

}  // namespace kovra
