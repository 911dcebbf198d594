// Subscript keys. An EncodedSubscript is a length byte L (0 to 251) and L content
// bytes whose plain unsigned byte order is the M collation: the empty string, then
// numbers in numeric order, then strings by the collation weights. An EncodedKey is a
// run of them; its subscript count travels beside the pointer. These bytes are stored in
// data files and journal records: they never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/core/rt_var.h"

namespace kovra {

inline constexpr std::size_t kMaxStringSubscript = 250;   // bytes of a string subscript
inline constexpr std::size_t kMaxEncodedSubscript = 252;  // length byte included
inline constexpr std::size_t kMaxKeyBytes = 1024;         // of an EncodedKey
inline constexpr std::size_t kEncodedIntCount = 512;      // ready encodings of 0 to 511

// ---- single subscripts (module rt_gbl_key_encode) ------------------------------------

// Writes the EncodedSubscript of a string or number at out and returns its size (L + 1);
// a null out only measures. SUBSCRIPT for a string over 250 bytes or another kind.
std::size_t rt_gbl_key_encode_subscript(uint8_t* out, const Value* v);

// The size a subscript takes in a key, for the length check: also for strings too long
// to encode (their length + 2). Other kinds raise SUBSCRIPT.
std::size_t rt_gbl_key_subscript_size(const Value* v);

// The content bytes (header and digits) of a number; return their count, at most 21.
std::size_t rt_gbl_key_encode_int(uint8_t* out, int32_t v);
std::size_t rt_gbl_key_encode_int64(uint8_t* out, int64_t v);
std::size_t rt_gbl_key_encode_double(uint8_t* out, double x);

// The EncodedSubscript of 0 <= v < 512, length byte first.
const uint8_t* rt_gbl_key_encoded_int(int32_t v);

// The Value of the EncodedSubscript at p: the shared empty string, a new string mapped
// back through the inverse weights, or a number (rt_gbl_key_decode_number).
const Value* rt_gbl_key_decode_subscript(const uint8_t* p);
// A new int32, int64 or double for the encoded number at p.
const Value* rt_gbl_key_decode_number(const uint8_t* p);

// < 0, 0, > 0 as a orders before, equal to or after b. Inline: every key search runs it
// at each node it passes, mostly on numbers of a few bytes.
inline int rt_gbl_key_compare_subscript(const uint8_t* a, const uint8_t* b) {
  const int la = a[0];
  const int lb = b[0];
  const int common = la < lb ? la : lb;
  if (common > 16) {
    if (const int c = std::memcmp(a + 1, b + 1, std::size_t(common))) return (c > 0) - (c < 0);
  } else {
    for (int i = 1; i <= common; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
  }
  return (la > lb) - (la < lb);
}
// Two doubles by their encodings: equal to 12 significant digits is equal.
int rt_gbl_key_compare_doubles(double x, double y);

// ---- whole keys (module rt_gbl_key) --------------------------------------------------

// The tag of a global node: a hash of its whole EncodedKey (length bytes included) that
// the B-tree keeps beside each entry, so an exact search compares few keys. Stored in
// data blocks: it never changes. The empty key has tag 0.
uint16_t rt_name_hash(const uint8_t* key, std::size_t length);

// Bytes of the first n subscripts of key.
std::size_t rt_gbl_key_length(int n, const uint8_t* key);
// The same; n of 64 or more raises DATABASE.
std::size_t rt_gbl_key_length_checked(int n, const uint8_t* key);

// The first n subscripts of p, then m subscripts of q (q null: those after the first n
// of p), copied to out; returns the bytes written.
std::size_t rt_gbl_key_join(int n, const uint8_t* p, const uint8_t* q, int m, uint8_t* out);

// Encodes the reference's subscripts into out; returns the EncodedKey's length. The
// caller has checked the lengths (rt_name_utils_check_lengths): out takes kMaxKeyBytes.
std::size_t rt_gbl_key_from_ref(const RefRecord& ref, uint8_t* out);

// A new global RefRecord without namespace or name holding the n decoded subscripts of
// key; DATABASE for 64 or more.
Value* rt_gbl_key_make_ref(const uint8_t* key, int n);
// The same for F subscripts at p followed by R at q.
Value* rt_gbl_key_make_ref_split(int f, const uint8_t* p, int r, const uint8_t* q);

// Key comparisons: < 0, 0, > 0 as key A (na subscripts) orders before, equal to or after
// B, the first differing subscript deciding, else the subscript counts. B is two parts
// (F at p, then R at q: a B-tree entry's shared and stored subscripts; a key of one part
// has R = 0) or one (nb subscripts). The _last form stops at A's last
// position: `pos` gets B's subscript there, `last` the comparison of A's last subscript
// with it, and the result is 0 (B lies under A's parent and has a subscript at A's
// place); `last` is 0 when decided earlier, and a B that ends first gives a positive
// result.
int rt_gbl_key_compare_split(const uint8_t* a, int na, const uint8_t* p, int f, int r, const uint8_t* q);
int rt_gbl_key_compare_last(const uint8_t* a, int na, const uint8_t* b, int nb, const uint8_t** pos, int* last);

}  // namespace kovra
