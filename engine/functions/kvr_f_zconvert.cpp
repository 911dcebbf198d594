/*
 * Routes a conversion by its argument count. Two arguments select a case mapping; three are a
 * value, a direction and a mode word, looked up first among the text modes and then among the
 * binary types. Whatever matches nothing ends in the same FUNCTION error.
 */
#include "engine/functions/kvr_f_zconvert.h"

#include <cctype>

#include "engine/core/rt_error.h"
#include "engine/functions/kvr_f_case.h"

namespace kovra {

namespace {

constexpr int kDispatchLine = 1210;

// The word must be in upper case, since the comparison folds the argument and not the word.
struct TextMode {
  std::string_view word;
  const Value* (*encode)(const Value*);
  const Value* (*decode)(const Value*);
};

constexpr TextMode kTextModes[] = {
    {"URL", kvr_f_zconvert_url_encode, kvr_f_zconvert_url_decode},
    {"XML", kvr_f_zconvert_xml_encode, kvr_f_zconvert_xml_decode},
    {"IHEX", kvr_f_zconvert_ihex_encode, kvr_f_zconvert_ihex_decode},
    {"SHEX", kvr_f_zconvert_shex_encode, kvr_f_zconvert_shex_decode},
    {"BASE64", kvr_f_zconvert_base64_encode, kvr_f_zconvert_base64_decode},
};

// In the order of BinaryType.
constexpr std::string_view kBinaryModes[] = {"S1", "S2", "S4", "S8", "U1", "U2", "U4", "F4", "F8"};

[[noreturn]] void bad_arguments() { rt_raise_kind(ek_function, kUtilsModule, kDispatchLine); }

const Value* convert_case(const Value* v, const Value* mode) {
  if (kvr_f_mode_is(mode, "U")) return kvr_f_zucase(v);
  if (kvr_f_mode_is(mode, "L")) return kvr_f_zlcase(v);
  bad_arguments();
}

const Value* convert(const Value* v, const Value* direction, const Value* mode) {
  const bool encode = kvr_f_mode_is(direction, "O");
  if (!encode && !kvr_f_mode_is(direction, "I")) bad_arguments();
  for (const TextMode& m : kTextModes)
    if (kvr_f_mode_is(mode, m.word)) return encode ? m.encode(v) : m.decode(v);
  // The position in the name list is itself the enum value: "u2" matches index 5, which is bt_u2.
  // Reordering either list alone would pick the wrong width.
  for (int type = bt_s1; type <= bt_f8; ++type) {
    if (!kvr_f_mode_is(mode, kBinaryModes[type])) continue;
    return encode ? kvr_f_zconvert_binary_encode(v, BinaryType(type))
                  : kvr_f_zconvert_binary_decode(v, BinaryType(type));
  }
  bad_arguments();
}

}  // namespace

bool kvr_f_mode_is(const Value* v, std::string_view word) {
  // The equal length established here lets the loop index both texts with one counter.
  if (!rt_var_is_string(v) || rt_var_string_length(v) != word.size()) return false;
  const char* text = rt_var_string_bytes(v);
  // The cast matters because toupper is undefined for negative values, which a plain char above
  // 127 can have.
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

const Value* kvr_f_zconvert(int count, const Value* const* args) {
  if (count == 2) return convert_case(args[0], args[1]);
  if (count == 3) return convert(args[0], args[1], args[2]);
  bad_arguments();
}

}  // namespace kovra
