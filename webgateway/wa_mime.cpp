#include "webgateway/wa_mime.h"

#include <cstdint>

namespace kovra {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void invalid() { throw EMimeError("Invalid Mime Code"); }

int padding(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() == 1) return text[0] == '=' ? 1 : 0;
  if (text[text.size() - 2] == '=') {
    if (text.back() != '=') invalid();
    return 2;
  }
  return text.back() == '=' ? 1 : 0;
}

}  // namespace

std::string MIMEDeCode(std::string_view text, int& pad_count) {
  pad_count = padding(text);
  // The pad characters stand for zero values ("A").
  std::string values;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t value = i >= text.size() - std::size_t(pad_count) ? 0 : kAlphabet.find(text[i]);
    if (value != std::string_view::npos) values += char(value);
  }
  if (values.size() % 4 != 0) invalid();
  std::string bytes;
  bytes.reserve(values.size() / 4 * 3);
  for (std::size_t i = 0; i < values.size(); i += 4) {
    const uint32_t group = uint32_t(values[i]) << 18 | uint32_t(values[i + 1]) << 12 |
                           uint32_t(values[i + 2]) << 6 | uint32_t(values[i + 3]);
    bytes += char(group >> 16);
    bytes += char(group >> 8);
    bytes += char(group);
  }
  return bytes;
}

}  // namespace kovra
