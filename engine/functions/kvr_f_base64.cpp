// The BASE64 mode of $ZCONVERT.
#include <string>

#include "engine/core/rt_error.h"
#include "engine/functions/kvr_f_zconvert.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

enum Line : int { line_encode_length = 1510, line_decode_length = 1520 };

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Groups whose four characters still fit 32767 bytes.
constexpr std::size_t kMaxEncodedGroups = 8191;
constexpr int kMaxStringCode = 75;

// The value of an alphabet character, -1 for "=", -2 for any other.
int sextet(char c) {
  if (c == '=') return -1;
  for (int i = 0; i < 64; ++i)
    if (kAlphabet[i] == c) return i;
  return -2;
}

}  // namespace

void kvr_f_base64_encode_group(const unsigned char in[3], char out[4]) {
  const uint32_t bits = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
  for (int i = 0; i < 4; ++i) out[i] = kAlphabet[bits >> (18 - 6 * i) & 63];
}

int kvr_f_base64_decode_group(const char in[4], unsigned char out[3]) {
  uint32_t bits = 0;
  int padding = 0;
  for (int i = 0; i < 4; ++i) {
    const int s = sextet(in[i]);
    if (s == -2 || (s >= 0 && padding > 0)) return 0;
    if (s == -1) ++padding;
    bits = bits << 6 | uint32_t(s < 0 ? 0 : s);
  }
  for (int i = 0; i < 3; ++i) out[i] = static_cast<unsigned char>(bits >> (16 - 8 * i));
  return padding > 3 ? 0 : 3 - padding;
}

const Value* kvr_f_zconvert_base64_encode(const Value* v) {
  const std::string_view in = rt_func_text_arg(v);
  const std::size_t groups = (in.size() + 2) / 3;
  if (groups > kMaxEncodedGroups) rt_raise_mcode(kMaxStringCode, ek_maxstring, kUtilsModule, line_encode_length);
  Value* out = rt_var_alloc_string(groups * 4);
  char* p = rt_var_string_bytes(out);
  for (std::size_t i = 0; i < in.size(); i += 3, p += 4) {
    const std::size_t n = in.size() - i < 3 ? in.size() - i : 3;
    unsigned char group[3] = {};
    for (std::size_t k = 0; k < n; ++k) group[k] = static_cast<unsigned char>(in[i + k]);
    kvr_f_base64_encode_group(group, p);
    for (std::size_t k = n + 1; k < 4; ++k) p[k] = '=';
  }
  return out;
}

const Value* kvr_f_zconvert_base64_decode(const Value* v) {
  const std::string text = std::string(rt_func_text_arg(v)) + "====";
  std::string out;
  std::size_t at = 0;
  for (;;) {
    char group[4];
    int filled = 0;
    while (filled < 4 && at < text.size()) {
      const char c = text[at++];
      if (sextet(c) != -2) group[filled++] = c;
    }
    if (filled < 4) break;  // not reached: the padding added ends every walk first
    unsigned char bytes[3];
    const int n = kvr_f_base64_decode_group(group, bytes);
    out.append(reinterpret_cast<const char*>(bytes), std::size_t(n));
    if (out.size() > kMaxStringLength) rt_raise_mcode(kMaxStringCode, ek_maxstring, kUtilsModule, line_decode_length);
    if (n < 3) break;
  }
  return rt_var_push_bytes(out.size(), out.data());
}

}  // namespace kovra
