// The BASE64 mode of $ZCONVERT, over the one base64 coder (formats/base64).
#include <string>

#include "engine/core/rt_error.h"
#include "engine/functions/kvr_f_zconvert.h"
#include "engine/functions/rt_func_string.h"
#include "formats/base64.h"

namespace kovra {

namespace {

enum Line : int { line_encode_length = 1510, line_decode_length = 1520 };

constexpr int kMaxStringCode = 75;

}  // namespace

const Value* kvr_f_zconvert_base64_encode(const Value* v) {
  const std::string_view in = rt_func_text_arg(v);
  const std::size_t size = base64_encoded_size(in.size());
  // The length is checked before anything is allocated. Four characters stand for each group of up
  // to three bytes, so 24573 bytes still fit as 32764 characters, while 24574 would need 32768 and
  // raise.
  if (size > kMaxStringLength) rt_raise_mcode(kMaxStringCode, ek_maxstring, kUtilsModule, line_encode_length);
  Value* out = rt_var_alloc_string(size);
  base64_encode(in, rt_var_string_bytes(out));
  return out;
}

const Value* kvr_f_zconvert_base64_decode(const Value* v) {
  // Skipped characters make the decoded length unknown in advance, so the bytes are gathered in a
  // string and pushed once complete.
  const std::string out = base64_decode_lenient(rt_func_text_arg(v));
  if (out.size() > kMaxStringLength) rt_raise_mcode(kMaxStringCode, ek_maxstring, kUtilsModule, line_decode_length);
  return rt_var_push_bytes(out.size(), out.data());
}

}  // namespace kovra
