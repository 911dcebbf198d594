/*
 * Decodes base64 text in three steps: the pad characters at the end are counted, the alphabet
 * characters are collected with zero values in place of the pads, and groups of four become three
 * bytes.
 */
#include "webgateway/wa_mime.h"

#include "formats/base64.h"

namespace kovra {

namespace {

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
  std::string characters;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For "TQ==" the pad count is 2 and the collected text "TQAA", which decodes to "M" and two
    // zero bytes.
    const bool pad = i >= text.size() - std::size_t(pad_count);
    if (pad || base64_sextet(text[i]) >= 0) characters += pad ? kBase64Alphabet[0] : text[i];
  }
  if (characters.size() % 4 != 0) invalid();
  std::string bytes(characters.size() / 4 * 3, '\0');
  for (std::size_t i = 0; i < characters.size(); i += 4) {
    base64_decode_group(characters.data() + i, reinterpret_cast<unsigned char*>(bytes.data()) + i / 4 * 3);
  }
  return bytes;
}

}  // namespace kovra
