#include "webgateway/wa_mlist.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "webgateway/wa_quoting.h"

namespace kovra {

namespace {

constexpr uint8_t kString = 1;
constexpr uint8_t kPositiveInteger = 4;
constexpr uint8_t kNegativeInteger = 5;
constexpr uint8_t kPositiveDecimal = 6;
constexpr uint8_t kNegativeDecimal = 7;
constexpr std::size_t kShortStringMax = 253;
constexpr int kMaxDecimalPlaces = 8;

// The low bytes of `bits`, least significant first, up to the last one that is not
// `filler`; at least `at_least` bytes.
std::string low_bytes(uint64_t bits, uint8_t filler, std::size_t at_least) {
  std::size_t count = 8;
  while (count > 0 && uint8_t(bits >> (8 * (count - 1))) == filler) --count;
  count = std::max(count, at_least);
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) bytes += char(uint8_t(bits >> (8 * i)));
  return bytes;
}

std::string short_element(uint8_t type, const std::string& data) {
  return std::string(1, char(data.size() + 2)) + char(type) + data;
}

// The little-endian number of at most 8 bytes, each first passed through `flip` (0 or 255).
uint64_t little_endian(std::string_view bytes, uint8_t flip) {
  uint64_t number = 0;
  const std::size_t count = std::min<std::size_t>(bytes.size(), 8);
  for (std::size_t i = 0; i < count; ++i) number |= uint64_t(uint8_t(bytes[i]) ^ flip) << (8 * i);
  return number;
}

// -(U + 1) for the U of the complemented bytes.
int64_t negative_number(std::string_view bytes) { return int64_t(~little_endian(bytes, 0xFF)); }

double decimal_value(int64_t mantissa, int exponent) {
  // Powers of ten up to 10^22 are exact, so 150000000 E-8 is rounded once and reads as 1.5.
  const double power = std::pow(10.0, std::abs(exponent));
  return exponent < 0 ? double(mantissa) / power : double(mantissa) * power;
}

// The size of the element at `at`; false when it is malformed or ends beyond the data.
bool element_size(std::string_view data, std::size_t at, std::size_t& size) {
  const uint8_t first = uint8_t(data[at]);
  if (first != 0) {
    size = first;
  } else {
    if (data.size() - at < 3) return false;
    size = std::size_t(uint8_t(data[at + 1]) | (uint8_t(data[at + 2]) << 8)) + 3;
  }
  return size <= data.size() - at;
}

struct ElementPlace {
  std::size_t at = 0;
  std::size_t size = 0;
};

// Where element i (from 1, at most the list's length) starts and how long it is.
ElementPlace element_place(std::string_view data, int32_t i) {
  ElementPlace place;
  for (int32_t k = 1; k <= i; ++k) {
    place.at += place.size;
    element_size(data, place.at, place.size);
  }
  return place;
}

std::string element_text(std::string_view element) {
  if (element.size() < 2) return {};
  std::string_view data;
  uint8_t type;
  if (element[0] != 0) {
    type = uint8_t(element[1]);
    data = element.substr(2);
  } else {
    if (element.size() < 4) return {};
    type = uint8_t(element[3]);
    data = element.substr(4);
  }
  switch (type) {
    case kString:
      return std::string(data);
    case kPositiveInteger:
      return std::to_string(little_endian(data, 0));
    case kNegativeInteger:
      return std::to_string(negative_number(data));
    case kPositiveDecimal:
    case kNegativeDecimal: {
      if (data.empty()) return {};
      const int exponent = int8_t(data[0]);
      const std::string_view mantissa = data.substr(1);
      const int64_t m = type == kPositiveDecimal ? int64_t(little_endian(mantissa, 0)) : negative_number(mantissa);
      return mlist_general_float(decimal_value(m, exponent), 15);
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
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const std::size_t e = text.find('E');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view power = text.substr(e + 1);
    const bool negative = !power.empty() && power[0] == '-';
    if (negative) power.remove_prefix(1);
    if (!all_digits(power) || power.size() > 4) return false;
    std::from_chars(power.data(), power.data() + power.size(), exponent);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  if (!(whole.empty() || all_digits(whole)) || !(fraction.empty() || all_digits(fraction))) return false;
  if (whole.empty() && fraction.empty()) return false;
  places = std::max(0, int(fraction.size()) - exponent);
  return true;
}

bool read_number(std::string_view text, double& value, int& places) {
  if (!number_form(text, places)) return false;
  std::string plain(text);
  // from_chars wants a digit before the point.
  const bool negative = !plain.empty() && plain[0] == '-';
  if (plain[negative ? 1 : 0] == '.') plain.insert(negative ? 1 : 0, "0");
  const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  return error == std::errc() && end == plain.data() + plain.size();
}

// True when the text is the decimal form of a signed 64-bit integer, exactly.
bool integer_text(std::string_view text, int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && std::to_string(value) == text;
}

// True when a decimal element with exponent -8 carries the text's value exactly.
bool decimal_text(std::string_view text, double& value) {
  int places = 0;
  if (!read_number(text, value, places) || places > kMaxDecimalPlaces || !std::isfinite(value)) return false;
  if (mlist_general_float(value, int(text.size()) - 1) != text) return false;
  return std::fabs(value * 1e8) < 9223372036854775808.0;
}

}  // namespace

std::string mlist_general_float(double value, int digits) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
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
  const int before_point = exponent + 1;
  if (before_point > digits || before_point < -3) {
    out += significant[0];
    if (significant.size() > 1) out += "." + significant.substr(1);
    out += "E" + std::to_string(exponent);
  } else if (before_point <= 0) {
    out += "0." + std::string(std::size_t(-before_point), '0') + significant;
  } else if (std::size_t(before_point) >= significant.size()) {
    out += significant + std::string(std::size_t(before_point) - significant.size(), '0');
  } else {
    out += significant.substr(0, std::size_t(before_point)) + "." + significant.substr(std::size_t(before_point));
  }
  return out;
}

double StrToFloatDef(std::string_view text, double default_value) {
  double value = 0;
  int places = 0;
  return read_number(text, value, places) ? value : default_value;
}

TMList::TMList(std::initializer_list<MListValue> values) : data_(lb(values)) {}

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
  if (i < 1 || i > GetLength()) return {};
  const ElementPlace place = element_place(data_, i);
  return element_text(std::string_view(data_).substr(place.at, place.size));
}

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
        list += MakeEmptyList();
        break;
      case MListValue::Kind::other:
        break;
    }
    if (list.size() > kMaxListLength) throw std::runtime_error("MAX LIST LENGTH (32768) EXCEEDED");
  }
  return list;
}

std::string TMList::MakeStringList(std::string_view text) {
  if (text.size() <= kShortStringMax) return short_element(kString, std::string(text));
  const std::size_t count = text.size() + 1;
  std::string element{'\0', char(count & 0xFF), char((count >> 8) & 0xFF), char(kString)};
  return element.append(text);
}

std::string TMList::MakeIntList(int64_t value) {
  if (value >= 0) return short_element(kPositiveInteger, low_bytes(uint64_t(value), 0x00, 1));
  return short_element(kNegativeInteger, low_bytes(uint64_t(value), 0xFF, 1));
}

std::string TMList::MakeFloatList(double value) const {
  // Mantissas beyond 64 bits are outside what the element carries: they stop at its ends.
  constexpr double kLimit = 9223372036854775808.0;
  const double scaled = std::nearbyint(value * std::pow(10.0, decimals_));
  int64_t mantissa = 0;
  if (scaled >= kLimit) {
    mantissa = std::numeric_limits<int64_t>::max();
  } else if (scaled < -kLimit) {
    mantissa = std::numeric_limits<int64_t>::min();
  } else if (!std::isnan(scaled)) {
    mantissa = int64_t(scaled);
  }
  const std::string exponent(1, char(256 - decimals_));
  if (mantissa >= 0) return short_element(kPositiveDecimal, exponent + low_bytes(uint64_t(mantissa), 0x00, 0));
  return short_element(kNegativeDecimal, exponent + low_bytes(uint64_t(mantissa), 0xFF, 0));
}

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
  if (i < 1) return;
  std::string list = data_;
  if (i > length) {
    for (int32_t k = length + 1; k < i; ++k) list += MakeEmptyList();
    list += element;
  } else {
    const ElementPlace place = element_place(data_, i);
    list.replace(place.at, place.size, element);
  }
  SetAllList(list);
}

std::string TMList::AsString() const { return DoubleQuotas(data_); }

double TMList::StrToFloatDef(std::string_view text, double default_value) {
  return kovra::StrToFloatDef(text, default_value);
}

}  // namespace kovra
