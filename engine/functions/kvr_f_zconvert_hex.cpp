// The IHEX and SHEX modes of $ZCONVERT.
#include <cstdio>
#include <string>

#include "engine/core/rt_error.h"
#include "engine/functions/kvr_f_zconvert.h"
#include "engine/functions/rt_func_string.h"

namespace kovra {

namespace {

enum Line : int { line_ihex_digit = 1410, line_ihex_limit = 1420, line_shex_length = 1430, line_shex_digit = 1440 };

constexpr int64_t kIhexLimit = 2147483647;
// SHEX doubles its input: no more may be encoded.
constexpr std::size_t kShexInputLimit = kMaxStringLength / 2;

// The caller passes the place to report, so both modes share the check yet raise under their own
// line.
int digit_or_raise(char c, int line) {
  const int d = kvr_f_hex_value(c);
  if (d < 0) rt_raise_kind(ek_function, kUtilsModule, line);
  return d;
}

}  // namespace

const Value* kvr_f_zconvert_ihex_encode(const Value* v) {
  char text[9];
  // Eight digits and the terminator just fill the buffer. The unsigned cast gives -1 as FFFFFFFF,
  // and no zeros are added in front: 10 is A.
  const int n = std::snprintf(text, sizeof text, "%X", uint32_t(rt_func_int_arg(v)));
  return rt_var_push_bytes(std::size_t(n), text);
}

const Value* kvr_f_zconvert_ihex_decode(const Value* v) {
  int64_t n = 0;
  for (const char c : rt_func_text_arg(v)) {
    n = n * 16 + digit_or_raise(c, line_ihex_digit);
    // Testing after each digit keeps n far inside 64 bits however long the text is. 7FFFFFFF
    // passes, FFFFFFFF raises at its eighth digit, and an empty text gives 0.
    if (n > kIhexLimit) rt_raise_kind(ek_maxnumber, kUtilsModule, line_ihex_limit);
  }
  return rt_var_push_int(int32_t(n));
}

const Value* kvr_f_zconvert_shex_encode(const Value* v) {
  const std::string_view in = rt_func_text_arg(v);
  // The check comes before the allocation of twice the size: 16383 bytes make 32766 digits, and
  // one byte more would pass the limit.
  if (in.size() > kShexInputLimit) rt_raise_kind(ek_maxstring, kUtilsModule, line_shex_length);
  Value* out = rt_var_alloc_string(in.size() * 2);
  char* p = rt_var_string_bytes(out);
  for (const char c : in) {
    *p++ = kHexDigits[static_cast<unsigned char>(c) >> 4];
    *p++ = kHexDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

const Value* kvr_f_zconvert_shex_decode(const Value* v) {
  const std::string_view in = rt_func_text_arg(v);
  std::string out;
  std::size_t i = 0;
  // Taking an odd first digit alone leaves an even number, so the pair loop never reads past the
  // end. "ABC" decodes to the bytes 0A and BC.
  if (in.size() % 2 == 1) out += char(digit_or_raise(in[i++], line_shex_digit));
  for (; i < in.size(); i += 2)
    out += char(digit_or_raise(in[i], line_shex_digit) << 4 | digit_or_raise(in[i + 1], line_shex_digit));
  return rt_var_push_bytes(out.size(), out.data());
}

}  // namespace kovra
