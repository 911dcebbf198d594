// The byte format of list elements ($LIST), as plain functions over bytes: element
// sizes, the encoding of integers and decimals, the checked walk and the decoding of one
// element. The engine, the client library and the web gateway all read and write lists
// through these. Nothing here knows an M value or a string class, and nothing raises: a
// result says what went wrong and the caller answers it in its own terms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

// The element types; any other type byte is malformed.
enum ListElementType : int {
  lt_string = 1, lt_integer = 4, lt_negative_integer = 5, lt_decimal = 6, lt_negative_decimal = 7,
};

inline constexpr unsigned char kListUndefined = 0x01;
// The longest element header (the long form) and the longest numeric element.
inline constexpr int kListHeaderMax = 4;
inline constexpr int kListNumberMax = 11;
// String elements up to this many bytes take the short form.
inline constexpr std::size_t kListShortStringMax = 253;

// What a codec step found.
enum ListStatus : int {
  ls_ok = 0,
  ls_malformed,   // bytes that are not a list element
  ls_undefined,   // the element 0x01, which has no value
  ls_too_large,   // a decimal whose exponent would pass 127
  ls_too_small,   // a decimal whose exponent would pass -128
};

// The total length of the element at `bytes` with `available` bytes left: -1 when none
// are left; byte 0 when it is not zero; else the long form's count plus 3 when more than
// 2 bytes are left, else -1.
long rt_lists_element_size(const unsigned char* bytes, long available);

// The length of the element at `bytes` as a walk takes it: -1 when it is below 1, longer
// than the bytes left, or a one-byte element other than 0x01.
long rt_lists_walk_step(const unsigned char* bytes, long available);

// The header of a string element of `length` bytes (at most 65534) written at `buffer`:
// 2 bytes for the short form, 4 for the long form. Returns the header length.
int rt_lists_put_string_header(unsigned char* buffer, std::size_t length);

// An integer element written at `buffer` (room for kListNumberMax bytes); returns its
// total length. The data bytes: a non-negative value in its fewest bytes, a negative one
// in 1, 2, 4 or 8 bytes as its signed width (of value + 1) asks.
int rt_lists_put_integer(unsigned char* buffer, int64_t value);

// The same with a negative value also in its fewest bytes (up to the last byte that is
// not 0xFF); at least one data byte either way.
int rt_lists_put_integer_fewest(unsigned char* buffer, int64_t value);

// A decimal element of `mantissa` times 10 to the power `exponent` (-128..127) written at
// `buffer` (room for kListNumberMax bytes), its mantissa in its fewest bytes (none for 0
// and -1); returns its total length.
int rt_lists_put_decimal_parts(unsigned char* buffer, int64_t mantissa, int exponent);

// A number rounded to the nearest 64-bit integer, ties to even: a decimal element's
// mantissa, kept in extended precision until this rounding.
int64_t rt_lists_round_int64(long double x);

// A finite double written as a decimal element at `buffer` (room for kListNumberMax
// bytes); *length gets its total length. ls_too_large or ls_too_small, nothing written,
// when its exponent falls outside -128..127 (an infinite or NaN x is too large).
ListStatus rt_lists_put_decimal(unsigned char* buffer, double x, int* length);

// One element, decoded.
struct ListElement {
  long size = 0;                      // total bytes of the element
  int type = 0;                       // ListElementType
  const unsigned char* text = nullptr;  // a string's bytes
  std::size_t text_length = 0;
  int64_t integer = 0;  // types 4 and 5
  double decimal = 0;   // types 6 and 7
};

// An element's parts as its header gives them, its data not judged.
struct ListElementParts {
  long size = 0;  // total bytes of the element
  int type = 0;   // the type byte, whatever it is
  const unsigned char* data = nullptr;
  long data_length = 0;
};

// The parts of the element at `bytes`: ls_ok, ls_undefined for 0x01, or ls_malformed when
// no bytes are left, the element runs past them or is shorter than its own header.
ListStatus rt_lists_element_parts(const unsigned char* bytes, long available, ListElementParts* out);

// The `count` (at most 8) bytes at `data`, least significant first, as an unsigned number.
uint64_t rt_lists_unsigned_bytes(const unsigned char* data, int count);

// The same bytes as the number of a type: unsigned, or for a negative type the unsigned
// number minus 256 to the power `count` (-1 for no bytes).
int64_t rt_lists_number_bytes(const unsigned char* data, int count, bool negative);

// A decimal's mantissa bytes (at most 8, read as the number of a negative type or not)
// times 10 to the power `exponent`, rounded once to the nearest double.
double rt_lists_decimal_exact(const unsigned char* mantissa, int count, bool negative, int exponent);

// Checks the element at `bytes` (size, type, numeric lengths, at most 8 integer or
// mantissa bytes, an exponent byte for decimals) without decoding its value: ls_ok,
// ls_undefined for 0x01 or ls_malformed. `size` gets its total length when it is ok or
// undefined.
ListStatus rt_lists_check_element(const unsigned char* bytes, long available, long* size);

// Decodes the element at `bytes`: ls_ok with `out` filled, ls_undefined for 0x01, or
// ls_malformed (also when no bytes are left).
ListStatus rt_lists_decode(const unsigned char* bytes, long available, ListElement* out);

// Whether the bytes are a well-formed list: every element checks.
bool rt_lists_bytes_valid(const unsigned char* bytes, long length);

}  // namespace kovra
