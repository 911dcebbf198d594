/*
 * Builds, reads and edits lists kept as one byte string, in which typed elements follow one
 * another and an element is reached by walking from the first. Values enter by their type through
 * lb, or as text through SetList, which picks a number form if that gives the same text back and a
 * string otherwise. Reading turns an element back into text. Edits end in SetAllList, which drops
 * the cached length, and GetLength then checks and counts the elements again. The number helpers
 * accept and write one fixed notation, independent of the locale.
 */
#include "webgateway/wa_mlist.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "formats/list_codec.h"
#include "webgateway/wa_quoting.h"

namespace kovra {

namespace {

// A text with more places than this stays a string, because scaling it to a whole mantissa would
// round it.
constexpr int kMaxDecimalPlaces = 8;
constexpr int kMaxNumberBytes = 8;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string element_bytes(const unsigned char* bytes, int length) {
  return std::string(reinterpret_cast<const char*>(bytes), std::size_t(length));
}

// The size of the element at `at`; false when it is malformed or ends beyond the data.
bool element_size(std::string_view data, std::size_t at, std::size_t& size) {
  // The walk step is given the bytes that remain, so an element that claims more than that is
  // refused.
  const long step = rt_lists_walk_step(bytes_of(data) + at, long(data.size() - at));
  size = step > 0 ? std::size_t(step) : 0;
  return step > 0;
}

struct ElementPlace {
  std::size_t at = 0;
  std::size_t size = 0;
};

// Where element i (from 1, at most the list's length) starts and how long it is.
ElementPlace element_place(std::string_view data, int32_t i) {
  // For sizes 3, 2 and 4, element 3 starts at 5 and has size 4. The result of element_size is not
  // checked here, since callers ask for i within GetLength, which has already walked the whole
  // list.
  ElementPlace place;
  for (int32_t k = 1; k <= i; ++k) {
    place.at += place.size;
    element_size(data, place.at, place.size);
  }
  return place;
}

// One element as text; numbers of more than 8 bytes are read from their first 8.
std::string element_text(std::string_view bytes) {
  ListElementParts element;
  if (rt_lists_element_parts(bytes_of(bytes), long(bytes.size()), &element) != ls_ok) return {};
  const std::string_view data(reinterpret_cast<const char*>(element.data), std::size_t(element.data_length));
  const int count = std::min(int(data.size()), kMaxNumberBytes);
  switch (element.type) {
    case lt_string:
      return std::string(data);
    case lt_integer:
      return std::to_string(rt_lists_unsigned_bytes(element.data, count));
    case lt_negative_integer:
      return std::to_string(rt_lists_number_bytes(element.data, count, true));
    case lt_decimal:
    case lt_negative_decimal: {
      // The first data byte of a decimal is its signed exponent and the mantissa follows, so an
      // element without data has no value to show.
      if (data.empty()) return {};
      const int mantissa_bytes = std::min(int(data.size()) - 1, kMaxNumberBytes);
      const double value = rt_lists_decimal_exact(element.data + 1, mantissa_bytes,
                                                  element.type == lt_negative_decimal, int8_t(data[0]));
      // Fifteen significant digits are within what a double keeps, so 0.1 comes back as "0.1" and
      // not with a tail of binary noise.
      return mlist_general_float(value, 15);
    }
    default:
      return {};
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the number form that StrToFloatDef reads; `places` is the number of decimal
// places the text's value has.
bool number_form(std::string_view text, int& places) {
  // One leading minus is allowed and a plus is not. The exponent letter must be a capital E,
  // because a small one fails the digit check.
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const std::size_t e = text.find('E');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view power = text.substr(e + 1);
    const bool negative = !power.empty() && power[0] == '-';
    if (negative) power.remove_prefix(1);
    // Four digits at most keep the exponent well inside int. An E with nothing after it is
    // refused, as all_digits is false for an empty text.
    if (!all_digits(power) || power.size() > 4) return false;
    std::from_chars(power.data(), power.data() + power.size(), exponent);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  if (!(whole.empty() || all_digits(whole)) || !(fraction.empty() || all_digits(fraction))) return false;
  // Either side of the point may be missing, but not both, which refuses "", "-" and ".".
  if (whole.empty() && fraction.empty()) return false;
  // "1.25E-3" has 2 + 3 = 5 places, and "1.25E3" has none, since 2 - 3 is raised to 0.
  places = std::max(0, int(fraction.size()) - exponent);
  return true;
}

bool read_number(std::string_view text, double& value, int& places) {
  if (!number_form(text, places)) return false;
  std::string plain(text);
  // from_chars wants a digit before the point.
  const bool negative = !plain.empty() && plain[0] == '-';
  // The index is in range because number_form has refused an empty text and a lone minus. "-.5"
  // becomes "-0.5".
  if (plain[negative ? 1 : 0] == '.') plain.insert(negative ? 1 : 0, "0");
  const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  return error == std::errc() && end == plain.data() + plain.size();
}

// True when the text is the decimal form of a signed 64-bit integer, exactly.
bool integer_text(std::string_view text, int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing the printed value with the text keeps forms that a number would lose: "007", "-0"
  // and a value beyond 64 bits are not integers here.
  return error == std::errc() && end == text.data() + text.size() && std::to_string(value) == text;
}

// True when a decimal element with exponent -8 carries the text's value exactly.
bool decimal_text(std::string_view text, double& value) {
  int places = 0;
  if (!read_number(text, value, places) || places > kMaxDecimalPlaces || !std::isfinite(value)) return false;
  // The value is printed with at most as many digits as the text can hold beside its point, and
  // must match it. "1.5" matches, while "1.50" and ".5" do not and are stored as strings.
  if (mlist_general_float(value, int(text.size()) - 1) != text) return false;
  // The mantissa is the value times 10 to the 8th and must fit a signed 64-bit integer.
  return std::fabs(value * 1e8) < 9223372036854775808.0;
}

}  // namespace

// Writes the value with up to the given number of significant digits, as a plain decimal or with
// an exponent. It takes the digits from scientific notation, strips the trailing zeros and places
// the point itself.
std::string mlist_general_float(double value, int digits) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Also catches negative zero, which would otherwise be written with a minus.
  if (value == 0) return "0";
  digits = std::clamp(digits, 1, 17);
  // to_chars never follows the locale: "." is the separator whatever the process set.
  char scientific[64];
  const auto written = std::to_chars(scientific, scientific + sizeof scientific, value,
                                     std::chars_format::scientific, digits - 1);
  const std::string text(scientific, written.ptr);
  const bool negative = text[0] == '-';
  const std::size_t e = text.find('e');
  int exponent = std::stoi(text.substr(e + 1));
  std::string significant;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (text[i] != '.') significant += text[i];
  }
  while (significant.size() > 1 && significant.back() == '0') significant.pop_back();
  std::string out = negative ? "-" : "";
  // The number of digits before the point: 123.45 has exponent 2, so three digits precede it.
  const int before_point = exponent + 1;
  // Numbers with more whole digits than asked for, or with more than three zeros after the point,
  // take the exponent form. 0.00012345 stays plain, while 0.00001234 becomes "1.234E-5".
  if (before_point > digits || before_point < -3) {
    out += significant[0];
    if (significant.size() > 1) out += "." + significant.substr(1);
    out += "E" + std::to_string(exponent);
  } else if (before_point <= 0) {
    out += "0." + std::string(std::size_t(-before_point), '0') + significant;
  } else if (std::size_t(before_point) >= significant.size()) {
    // Puts back zeros that were stripped but count: 1200 has the digits "12" and needs four before
    // the point.
    out += significant + std::string(std::size_t(before_point) - significant.size(), '0');
  } else {
    out += significant.substr(0, std::size_t(before_point)) + "." + significant.substr(std::size_t(before_point));
  }
  return out;
}

// The default is returned both for a malformed text and for a number out of the range of a double.
double StrToFloatDef(std::string_view text, double default_value) {
  double value = 0;
  int places = 0;
  return read_number(text, value, places) ? value : default_value;
}

// lb reads decimals_ for a floating value, so that member must have its value before data_ is
// initialised; members are initialised in the order of their declaration.
TMList::TMList(std::initializer_list<MListValue> values) : data_(lb(values)) {}

// The bytes are taken without a check; GetLength finds out whether they form a list.
void TMList::SetAllList(std::string_view text) {
  data_ = text;
  length_cached_ = false;
}

int32_t TMList::GetLength() {
  if (length_cached_) return length_;
  int32_t count = 0;
  if (data_.size() != 1) {
    for (std::size_t at = 0, size = 0; at < data_.size(); at += size, ++count) {
      if (!element_size(data_, at, size)) {
        // One malformed element makes the length of the whole list 0, so GetList returns empty
        // texts and no later walk runs over bad data.
        count = 0;
        break;
      }
    }
  }
  length_ = count;
  length_cached_ = true;
  return count;
}

std::string TMList::GetList(int32_t i) {
  // GetLength must be asked before element_place, as it is what proves that the elements up to i
  // can be walked.
  if (i < 1 || i > GetLength()) return {};
  const ElementPlace place = element_place(data_, i);
  return element_text(std::string_view(data_).substr(place.at, place.size));
}

// Gives 0 for an element that is absent, is no integer or does not fit 32 bits, so "1.5" and
// "5000000000" both read as 0.
int32_t TMList::GetIli(int32_t i) {
  const std::string text = GetList(i);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : 0;
}

std::string TMList::lb(std::initializer_list<MListValue> values) const {
  std::string list;
  for (const MListValue& value : values) {
    switch (value.kind()) {
      case MListValue::Kind::integer:
        list += MakeIntList(value.integer());
        break;
      case MListValue::Kind::floating:
        list += MakeFloatList(value.floating());
        break;
      case MListValue::Kind::text:
        list += MakeStringList(value.text());
        break;
      case MListValue::Kind::pointer:
        // A pointer takes up a place as an empty element, whereas the kind below adds nothing and
        // the values after it move up by one.
        list += MakeEmptyList();
        break;
      case MListValue::Kind::other:
        break;
    }
    // Checked after each value, so building stops at the value that passes the limit and no
    // partial list is returned.
    if (list.size() > kMaxListLength) throw std::runtime_error("MAX LIST LENGTH (32768) EXCEEDED");
  }
  return list;
}

std::string TMList::MakeStringList(std::string_view text) {
  // The fixed buffer holds just the header; the text is appended after it and may be of any
  // length.
  unsigned char header[kListHeaderMax];
  return element_bytes(header, rt_lists_put_string_header(header, text.size())).append(text);
}

std::string TMList::MakeIntList(int64_t value) {
  unsigned char element[kListNumberMax];
  return element_bytes(element, rt_lists_put_integer_fewest(element, value));
}

std::string TMList::MakeFloatList(double value) const {
  // Mantissas beyond 64 bits are outside what the element carries: they stop at its ends.
  constexpr double kLimit = 9223372036854775808.0;
  // With decimals_ at 8, 1.5 becomes the mantissa 150000000 with exponent -8. Digits beyond the
  // last place are rounded by nearbyint.
  const double scaled = std::nearbyint(value * std::pow(10.0, decimals_));
  int64_t mantissa = 0;
  // The limit is 2 to the 63rd, one more than int64_t can hold, hence >= here but < for the
  // negative end, which does fit. Converting a double outside the range would be undefined
  // behaviour. NaN keeps the mantissa 0.
  if (scaled >= kLimit) {
    mantissa = std::numeric_limits<int64_t>::max();
  } else if (scaled < -kLimit) {
    mantissa = std::numeric_limits<int64_t>::min();
  } else if (!std::isnan(scaled)) {
    mantissa = int64_t(scaled);
  }
  unsigned char element[kListNumberMax];
  return element_bytes(element, rt_lists_put_decimal_parts(element, mantissa, -decimals_));
}

// The integer form is tried first, as whole numbers would pass the decimal test too. "42" is
// stored as an integer, "1.5" as a decimal, and "007" or "abc" as a string.
void TMList::SetList(int32_t i, std::string_view text) {
  int64_t integer = 0;
  double decimal = 0;
  if (integer_text(text, integer)) {
    ReplaceList(i, MakeIntList(integer));
  } else if (decimal_text(text, decimal)) {
    ReplaceList(i, MakeFloatList(decimal));
  } else {
    ReplaceList(i, MakeStringList(text));
  }
}

void TMList::SetIli(int32_t i, int32_t value) { SetList(i, std::to_string(value)); }

void TMList::ReplaceList(int32_t i, std::string_view element) {
  const int32_t length = GetLength();
  // Positions count from 1, and a lower one leaves the list unchanged.
  if (i < 1) return;
  std::string list = data_;
  if (i > length) {
    // Fills the gap with empty elements: setting element 5 of a list of two adds empty elements 3
    // and 4 first.
    for (int32_t k = length + 1; k < i; ++k) list += MakeEmptyList();
    list += element;
  } else {
    const ElementPlace place = element_place(data_, i);
    // The new element may be longer or shorter than the old one; the bytes behind it shift and
    // need no change.
    list.replace(place.at, place.size, element);
  }
  SetAllList(list);
}

// Returns the raw list bytes with the quotes doubled, ready to stand inside a quoted literal.
std::string TMList::AsString() const { return DoubleQuotas(data_); }

double TMList::StrToFloatDef(std::string_view text, double default_value) {
  // The namespace must be named: unqualified, the call would find this member and recurse without
  // end.
  return kovra::StrToFloatDef(text, default_value);
}

}  // namespace kovra
