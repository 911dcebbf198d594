// $ZCONVERT: letter case, URL encoding, XML entities, hexadecimal, Base64 and
// fixed-width binary numbers. Errors name the place "kvr_f_utils".
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

// $ZCONVERT(value, mode) with mode U or L (any case), or $ZCONVERT(value, direction,
// mode) with direction O (encode) or I (decode) and a mode word in any case: URL, XML,
// IHEX, SHEX, BASE64, S1, S2, S4, S8, U1, U2, U4, F4, F8. Anything else: FUNCTION.
const Value* kvr_f_zconvert(int count, const Value* const* args);

// True when v is a string equal to the word without regard to case.
bool kvr_f_mode_is(const Value* v, std::string_view word);

// ---- the modes: each takes the value and gives a new one ------------------------------

// URL: space and "+", the safe characters (letters, digits 0-8, "-", ".", "_") as they
// are, any other byte as "%" and two upper-case hex digits; decoding reads them back and
// copies a "%" not followed by two hex digits.
const Value* kvr_f_zconvert_url_encode(const Value* v);
const Value* kvr_f_zconvert_url_decode(const Value* v);
// XML: the entities of the double quote, "&", the apostrophe, "<" and ">".
const Value* kvr_f_zconvert_xml_encode(const Value* v);
const Value* kvr_f_zconvert_xml_decode(const Value* v);
// IHEX: a 32-bit integer in upper-case hex digits (two's complement when negative), and
// back: MAXNUMBER past 2147483647, FUNCTION for a character that is no hex digit.
const Value* kvr_f_zconvert_ihex_encode(const Value* v);
const Value* kvr_f_zconvert_ihex_decode(const Value* v);
// SHEX: two upper-case hex digits a byte, and back (an odd first digit alone makes the
// first byte).
const Value* kvr_f_zconvert_shex_encode(const Value* v);
const Value* kvr_f_zconvert_shex_decode(const Value* v);
// Base64 of RFC 4648 with "=" padding and no line breaks; decoding skips every
// character outside the alphabet and stops after the first group short of three bytes.
const Value* kvr_f_zconvert_base64_encode(const Value* v);
const Value* kvr_f_zconvert_base64_decode(const Value* v);

// The fixed-width binary types, in the order of their index.
enum BinaryType : int { bt_s1, bt_s2, bt_s4, bt_s8, bt_u1, bt_u2, bt_u4, bt_f4, bt_f8 };
// The number little-endian in the type's width; RANGE for a value the type cannot hold
// (a fraction in an integer type, a finite value beyond single precision in F4).
const Value* kvr_f_zconvert_binary_encode(const Value* v, BinaryType type);
// The leading bytes of the text as the type; RANGE when the text is too short or a
// float is not finite.
const Value* kvr_f_zconvert_binary_decode(const Value* v, BinaryType type);

// ---- shared by the modes ------------------------------------------------------------------

inline constexpr const char* kUtilsModule = "kvr_f_utils";
inline constexpr char kHexDigits[] = "0123456789ABCDEF";
// The value of a hex digit (either case), -1 for any other character.
inline int kvr_f_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace kovra
