// Base64: the alphabet of 64 characters for 6-bit values, groups of three bytes written
// as four characters and read back. $ZCONVERT's BASE64 mode and the web gateway's decoding
// of uploaded parts both build on these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kBase64Pad = '=';

// The value of an alphabet character (0..63), -1 for the pad "=", -2 for any other.
int base64_sextet(char c);

// Three bytes as four alphabet characters, the first byte's top bits first.
void base64_encode_group(const unsigned char in[3], char out[4]);

// Four characters as three bytes: the number of bytes they stand for (3, or 2 and 1 when
// the group ends in one or two "="), 0 for a group with a character outside the alphabet,
// a "=" before a character that is not one, or three or four "=". All three bytes are
// written whatever is returned.
int base64_decode_group(const char in[4], unsigned char out[3]);

// The characters that `length` bytes take: four for each group of three begun.
inline constexpr std::size_t base64_encoded_size(std::size_t length) { return (length + 2) / 3 * 4; }

// The bytes encoded at `out` (room for base64_encoded_size), a last short group padded
// with "=".
void base64_encode(std::string_view bytes, char* out);

// The text decoded leniently: characters that are neither in the alphabet nor "=" (line
// breaks, blanks) are skipped, a last short group is read as if "=" filled it, and the
// first group that stands for fewer than three bytes ends the result.
std::string base64_decode_lenient(std::string_view bytes);

}  // namespace kovra
