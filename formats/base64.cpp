/*
 * Turns bytes into Base64 text and back, one group of three bytes and four characters at a time.
 * Encoding cuts its input into groups and marks a short last one with pads. Decoding sifts out
 * foreign characters, gathers four and lets the byte count of each group decide whether to go on.
 */
#include "formats/base64.h"

#include <cstdint>

namespace kovra {

int base64_sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return c == kBase64Pad ? -1 : -2;
}

void base64_encode_group(const unsigned char in[3], char out[4]) {
  const uint32_t bits = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
  // The shifts are 18, 12, 6 and 0: "Man" is 0x4D616E, giving 19, 22, 5, 46 and so "TWFu".
  for (int i = 0; i < 4; ++i) out[i] = kBase64Alphabet[bits >> (18 - 6 * i) & 63];
}

int base64_decode_group(const char in[4], unsigned char out[3]) {
  uint32_t bits = 0;
  int padding = 0;
  bool refused = false;
  for (int i = 0; i < 4; ++i) {
    const int s = base64_sextet(in[i]);
    if (s == -2 || (s >= 0 && padding > 0)) refused = true;
    if (s == -1) ++padding;
    bits = bits << 6 | uint32_t(s < 0 ? 0 : s);
  }
  for (int i = 0; i < 3; ++i) out[i] = static_cast<unsigned char>(bits >> (16 - 8 * i));
  // Three pads leave a single sextet, too few bits for one byte.
  return refused || padding > 2 ? 0 : 3 - padding;
}

void base64_encode(std::string_view bytes, char* out) {
  for (std::size_t i = 0; i < bytes.size(); i += 3, out += 4) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    unsigned char group[3] = {};
    for (std::size_t k = 0; k < n; ++k) group[k] = static_cast<unsigned char>(bytes[i + k]);
    base64_encode_group(group, out);
    // n bytes fill n + 1 characters, so one byte keeps two and gets two pads.
    for (std::size_t k = n + 1; k < 4; ++k) out[k] = kBase64Pad;
  }
}

std::string base64_decode_lenient(std::string_view bytes) {
  // A text ending on a full group still meets "====", which decodes to 0 bytes and ends the loop.
  const std::string text = std::string(bytes) + "====";
  std::string out;
  std::size_t at = 0;
  for (;;) {
    char group[4];
    int filled = 0;
    while (filled < 4 && at < text.size()) {
      const char c = text[at++];
      if (base64_sextet(c) != -2) group[filled++] = c;
    }
    if (filled < 4) return out;  // not reached: the pads added end every walk first
    unsigned char bytes[3];
    const int n = base64_decode_group(group, bytes);
    out.append(reinterpret_cast<const char*>(bytes), std::size_t(n));
    if (n < 3) return out;
  }
}

}  // namespace kovra
