#include "engine/core/rt_key.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/core/rt_compare.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/core/db_collation.h"

namespace kovra {

namespace {

// Number headers: a positive number's has the top bit set and grows with its decimal
// exponent E; a negative number's is 380 - E, so larger magnitudes order first.
constexpr int kPositiveBase = 0x8000 + 320;
constexpr int kNegativeBase = 380;
// The smallest E a header can carry (about 1E-320).
constexpr int kSmallestExponent = -320;
constexpr uint8_t kStringMark = 0xFF;

constexpr unsigned char kEmptyString[2] = {0, 0};

[[noreturn]] void raise_unencodable() { rt_raise_kind(ek_subscript, "rt_gbl_key_encode", 653); }
[[noreturn]] void raise_too_many_subscripts() { rt_raise_kind(ek_database, "rt_gbl_key", 1716); }

const uint8_t* next_subscript(const uint8_t* s) { return s + 1 + s[0]; }

// Writes the header for exponent e and the n significant digits, complemented for a
// negative number; its last digit one higher, so that -1.5 orders before -1.
std::size_t put_number(uint8_t* out, bool negative, int e, const char* digits, std::size_t n) {
  const int header = negative ? kNegativeBase - e : kPositiveBase + e;
  out[0] = uint8_t(header >> 8);
  out[1] = uint8_t(header);
  for (std::size_t i = 0; i < n; ++i) {
    const int c = static_cast<unsigned char>(digits[i]);
    out[2 + i] = uint8_t(negative ? (i + 1 == n ? 106 : 105) - c : c);
  }
  return 2 + n;
}

std::size_t put_zero(uint8_t* out) {
  out[0] = 0x80;
  out[1] = 0x00;
  return 2;
}

struct EncodedIntTable {
  uint8_t entries[kEncodedIntCount][6];  // 511 takes 6 bytes, the longest
};

const EncodedIntTable& encoded_ints() {
  static const EncodedIntTable table = [] {
    EncodedIntTable t{};
    for (int32_t v = 0; v < int32_t(kEncodedIntCount); ++v) {
      uint8_t* e = t.entries[v];
      e[0] = uint8_t(rt_gbl_key_encode_int64(e + 1, v));
    }
    return t;
  }();
  return table;
}

// 10 to the power n by repeated squaring; n at most 256 keeps it finite.
double power_of_ten(int n) {
  double result = 1.0;
  double base = 10.0;
  while (n > 0) {
    if (n & 1) result *= base;
    n >>= 1;
    if (n > 0) base *= base;
  }
  return result;
}

// x times 10^p in steps, so that no power on the way leaves the double range (a
// 12-digit value near 1E-307 needs 10^-319).
double scale(double x, int p) {
  for (; p > 256; p -= 256) x *= power_of_ten(256);
  for (; p < -256; p += 256) x /= power_of_ten(256);
  return p >= 0 ? x * power_of_ten(p) : x / power_of_ten(-p);
}

const Value* push_integer(bool negative, uint64_t m) {
  if (!negative) {
    if (m <= uint64_t(INT32_MAX)) return rt_var_push_int(int32_t(m));
    if (m <= uint64_t(INT64_MAX)) return rt_var_push_int64(int64_t(m));
    return rt_var_push_double(double(m));
  }
  // 0 - m wraps to the two's complement, which converts exactly: INT64_MIN included.
  if (m <= uint64_t(INT32_MAX) + 1) return rt_var_push_int(int32_t(int64_t(0 - m)));
  if (m <= uint64_t(INT64_MAX) + 1) return rt_var_push_int64(int64_t(0 - m));
  return rt_var_push_double(-double(m));
}

int sign(int c) { return (c > 0) - (c < 0); }

// B as F subscripts at p followed by the rest at q (a one-part key: all at p).
struct KeyParts {
  const uint8_t* p;
  int f;
  const uint8_t* q;
  int r;
};

// The walk behind every key comparison. With `pos` it stops at A's last position (the
// _last and _pos forms); with null_last A's last subscript orders after B's there.
int walk_keys(const uint8_t* a, int na, KeyParts b, bool null_last, const uint8_t** pos, int* last) {
  if (last) *last = 0;
  const int nb = b.f + b.r;
  const uint8_t* s = b.p;
  for (int i = 0; i < na && i < nb; ++i) {
    if (i == b.f) s = b.q;
    if (i == na - 1) {
      if (pos) {
        *pos = s;
        *last = null_last ? 1 : rt_gbl_key_compare_subscript(a, s);
        return 0;
      }
      if (null_last) return 1;
    }
    if (const int c = rt_gbl_key_compare_subscript(a, s)) return c;
    a = next_subscript(a);
    s = next_subscript(s);
  }
  return sign(na - nb);
}

[[noreturn]] void raise_key_too_long() { rt_raise_kind(ek_subscript, "rt_linear", 60); }

// A LinearKey image as its parts.
struct KeyView {
  std::string_view name;
  const uint8_t* subscripts;
  int count;
};

KeyView view_of(const KeyTreeNode* image) {
  return {rt_tree_key_name(image), rt_tree_key_subscripts(image), image->subscript_count};
}

// Names in collation: the tree order and every search by name use this one.
int compare_names(std::string_view a, std::string_view b) {
  return rt_compare_bytes(a.data(), a.size(), b.data(), b.size());
}

int node_to_key(const KeyTreeNode* node, const void* key, bool empty_last) {
  return rt_linear_compare_key(static_cast<const KeyTreeNode*>(key), node, empty_last);
}

int node_to_node(const KeyTreeNode* node, const KeyTreeNode* other) {
  return rt_linear_compare_key(other, node, false);
}

constexpr KeyTreeOrder kLinearKeyOrder{node_to_key, node_to_node, compare_names};

bool ends_with_empty(const RefRecord& ref) {
  if (ref.count == 0) return false;
  const Value* last = ref.subscripts[ref.count - 1];
  return rt_var_is_string(last) && rt_var_string_length(last) == 0;
}

}  // namespace

// ---- single subscripts ---------------------------------------------------------------

char* rt_gbl_key_format_int64(char* end, int64_t v) {
  uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  char* p = end;
  do {
    *--p = char('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (v < 0) *--p = '-';
  return p;
}

char* rt_gbl_key_format_int(char* end, int32_t v) { return rt_gbl_key_format_int64(end, v); }

std::size_t rt_gbl_key_encode_int64(uint8_t* out, int64_t v) {
  if (v == 0) return put_zero(out);
  char text[24];
  char* end = text + sizeof text;
  char* start = rt_gbl_key_format_int64(end, v);
  const bool negative = *start == '-';
  if (negative) ++start;
  const int e = int(end - start);  // every digit counts, trailing zeros too
  while (end[-1] == '0') --end;
  return put_number(out, negative, e, start, std::size_t(end - start));
}

std::size_t rt_gbl_key_encode_int(uint8_t* out, int32_t v) { return rt_gbl_key_encode_int64(out, v); }

std::size_t rt_gbl_key_encode_double(uint8_t* out, double x) {
  if (x == 0) return put_zero(out);
  if (!std::isfinite(x)) raise_unencodable();
  char text[32];
  std::snprintf(text, sizeof text, "%.12G", x);
  char* end = std::strchr(text, 'E');
  int exponent = 0;
  if (end) {
    exponent = std::atoi(end + 1);
    *end = '\0';
  } else {
    end = text + std::strlen(text);
  }
  char* start = text;
  const bool negative = *start == '-';
  if (negative) ++start;
  while (*start == '0') ++start;
  int e;
  if (char* point = std::strchr(start, '.')) {
    while (end - 1 > point && end[-1] == '0') --end;
    const int fraction = int(end - point - 1);
    std::memmove(point, point + 1, std::size_t(fraction));
    --end;
    e = exponent + int(end - start) - fraction;
  } else {
    int zeros = 0;
    for (; end > start && end[-1] == '0'; --end) ++zeros;
    e = exponent + zeros + int(end - start);
  }
  if (e < kSmallestExponent) raise_unencodable();
  return put_number(out, negative, e, start, std::size_t(end - start));
}

const uint8_t* rt_gbl_key_encoded_int(int32_t v) { return encoded_ints().entries[v]; }

std::size_t rt_gbl_key_encode_subscript(uint8_t* out, const Value* v) {
  uint8_t measure[kMaxEncodedSubscript];
  uint8_t* at = out ? out : measure;
  const int kind = rt_var_kind(v);
  std::size_t n;
  if (kind >= 0) {
    const std::size_t length = std::size_t(kind);
    if (length == 0) {
      at[0] = 0;
      return 1;
    }
    if (length > kMaxStringSubscript) raise_unencodable();
    if (!out) return length + 2;
    const uint8_t* weights = collation_active().weights;
    const auto* bytes = reinterpret_cast<const unsigned char*>(rt_var_string_bytes(v));
    at[1] = kStringMark;
    for (std::size_t i = 0; i < length; ++i) at[2 + i] = weights[bytes[i]];
    n = length + 1;
  } else if (kind == vk_int32) {
    const int32_t x = rt_var_int32(v);
    if (x >= 0 && x < int32_t(kEncodedIntCount)) {
      const uint8_t* ready = rt_gbl_key_encoded_int(x);
      std::memcpy(at, ready, std::size_t(ready[0]) + 1);
      return std::size_t(ready[0]) + 1;
    }
    n = rt_gbl_key_encode_int(at + 1, x);
  } else if (kind == vk_int64) {
    n = rt_gbl_key_encode_int64(at + 1, rt_var_int64(v));
  } else if (kind == vk_double) {
    n = rt_gbl_key_encode_double(at + 1, rt_var_double(v));
  } else {
    raise_unencodable();
  }
  at[0] = uint8_t(n);
  return n + 1;
}

std::size_t rt_gbl_key_subscript_size(const Value* v) {
  if (rt_var_is_string(v)) {
    const std::size_t length = rt_var_string_length(v);
    return length == 0 ? 1 : length + 2;
  }
  return rt_gbl_key_encode_subscript(nullptr, v);
}

const Value* rt_gbl_key_decode_subscript(const uint8_t* p) {
  const std::size_t length = p[0];
  if (length == 0) return rt_var_at(kEmptyString);
  if (p[1] != kStringMark) return rt_gbl_key_decode_number(p);
  const uint8_t* inverse = collation_active().inverse_weights;
  Value* v = rt_var_alloc_string(length - 1);
  char* bytes = rt_var_string_bytes(v);
  for (std::size_t i = 0; i + 1 < length; ++i) bytes[i] = char(inverse[p[2 + i]]);
  return v;
}

const Value* rt_gbl_key_decode_number(const uint8_t* p) {
  const int length = p[0];
  if (length <= 2) return rt_var_push_int(0);
  const int header = (p[1] << 8) | p[2];
  const bool negative = (header & 0x8000) == 0;
  const int e = negative ? kNegativeBase - header : (header & 0x7FFF) - 320;
  const int d = length - 2;
  uint64_t m = 0;
  for (int i = 0; i < d; ++i) {
    const int c = p[3 + i];
    const int digit = negative ? (i + 1 == d ? 58 : 57) - c : c - '0';
    m = m * 10 + uint64_t(digit);
  }
  if (e >= 0 && e <= 19 && d <= e) {
    for (int i = d; i < e; ++i) m *= 10;
    return push_integer(negative, m);
  }
  const double x = scale(double(m), e - d);
  return rt_var_push_double(negative ? -x : x);
}

int rt_gbl_key_compare_subscript(const uint8_t* a, const uint8_t* b) {
  const std::size_t la = a[0];
  const std::size_t lb = b[0];
  if (const int c = std::memcmp(a + 1, b + 1, std::min(la, lb))) return sign(c);
  return sign(int(la) - int(lb));
}

int rt_gbl_key_compare_doubles(double x, double y) {
  uint8_t a[kMaxEncodedSubscript];
  uint8_t b[kMaxEncodedSubscript];
  a[0] = uint8_t(rt_gbl_key_encode_double(a + 1, x));
  b[0] = uint8_t(rt_gbl_key_encode_double(b + 1, y));
  return rt_gbl_key_compare_subscript(a, b);
}

// ---- whole keys ----------------------------------------------------------------------

uint16_t rt_name_hash(const uint8_t* key, std::size_t length) {
  uint32_t h = 0;
  for (std::size_t i = 0; i < length; ++i) h = (h * 8 + key[i]) ^ 0x5555u;
  return uint16_t(h % 9973);
}

std::size_t rt_gbl_key_length(int n, const uint8_t* key) {
  const uint8_t* p = key;
  for (int i = 0; i < n; ++i) p = next_subscript(p);
  return std::size_t(p - key);
}

std::size_t rt_gbl_key_length_checked(int n, const uint8_t* key) {
  if (n > kMaxSubscripts) raise_too_many_subscripts();
  return rt_gbl_key_length(n, key);
}

std::size_t rt_gbl_key_join(int n, const uint8_t* p, const uint8_t* q, int m, uint8_t* out) {
  const std::size_t first = rt_gbl_key_length(n, p);
  const uint8_t* rest = q ? q : p + first;
  const std::size_t second = rt_gbl_key_length(m, rest);
  std::memmove(out, p, first);
  std::memmove(out + first, rest, second);
  return first + second;
}

std::size_t rt_gbl_key_from_ref(const RefRecord& ref, uint8_t* out) {
  std::size_t length = 0;
  for (int i = 0; i < ref.count; ++i) {
    uint8_t encoded[kMaxEncodedSubscript];
    const std::size_t n = rt_gbl_key_encode_subscript(encoded, ref.subscripts[i]);
    // Unchecked references must not run past the caller's key buffer.
    if (length + n > kMaxKeyBytes) rt_raise_kind(ek_subscript, "rt_gbl_key", 1690);
    std::memcpy(out + length, encoded, n);
    length += n;
  }
  return length;
}

Value* rt_gbl_key_make_ref_split(int f, const uint8_t* p, int r, const uint8_t* q) {
  const int count = f + r;
  if (count > kMaxSubscripts) raise_too_many_subscripts();
  Value* v = rt_var_push_ref();
  RefRecord* ref = rt_var_ref(v);
  ref->ref_kind = rk_global;
  const uint8_t* s = p;
  for (int i = 0; i < count; ++i) {
    if (i == f) s = q;
    ref->subscripts[i] = rt_gbl_key_decode_subscript(s);
    s = next_subscript(s);
  }
  ref->count = count;
  return v;
}

Value* rt_gbl_key_make_ref(const uint8_t* key, int n) { return rt_gbl_key_make_ref_split(n, key, 0, nullptr); }

int rt_gbl_key_compare(const uint8_t* a, int na, const uint8_t* b, int nb) {
  return walk_keys(a, na, {b, nb, nullptr, 0}, false, nullptr, nullptr);
}

int rt_gbl_key_compare_split(const uint8_t* a, int na, const uint8_t* p, int f, int r, const uint8_t* q) {
  return walk_keys(a, na, {p, f, q, r}, false, nullptr, nullptr);
}

int rt_gbl_key_compare_last(const uint8_t* a, int na, const uint8_t* b, int nb, const uint8_t** pos, int* last) {
  return walk_keys(a, na, {b, nb, nullptr, 0}, false, pos, last);
}

int rt_gbl_key_compare_pos(const uint8_t* a, int na, const uint8_t* p, int f, const uint8_t* q, int r,
                           const uint8_t** pos, int* last) {
  return walk_keys(a, na, {p, f, q, r}, false, pos, last);
}

int rt_gbl_key_compare_null_last(const uint8_t* a, int na, const uint8_t* b, int nb) {
  return walk_keys(a, na, {b, nb, nullptr, 0}, true, nullptr, nullptr);
}

int rt_gbl_key_compare_split_null_last(const uint8_t* a, int na, const uint8_t* p, int f, int r,
                                       const uint8_t* q) {
  return walk_keys(a, na, {p, f, q, r}, true, nullptr, nullptr);
}

int rt_gbl_key_compare_last_null_last(const uint8_t* a, int na, const uint8_t* b, int nb, const uint8_t** pos,
                                      int* last) {
  return walk_keys(a, na, {b, nb, nullptr, 0}, true, pos, last);
}

int rt_gbl_key_compare_pos_null_last(const uint8_t* a, int na, const uint8_t* p, int f, const uint8_t* q, int r,
                                     const uint8_t** pos, int* last) {
  return walk_keys(a, na, {p, f, q, r}, true, pos, last);
}

// ---- LinearKey -----------------------------------------------------------------------

std::size_t rt_linear_make_key(RefRecord& ref, KeyTreeNode* image) {
  image->subscript_count = uint16_t(ref.count);
  auto* const start = reinterpret_cast<unsigned char*>(image);
  unsigned char* const name = start + kKeyTreeKeyOffset + sizeof(uint16_t);
  if (ref.ref_kind != rk_local && ref.ref_kind != rk_global) {
    const uint16_t none = 0;
    std::memcpy(start + kKeyTreeKeyOffset, &none, sizeof none);
    return kKeyTreeKeyOffset;
  }
  unsigned char* at = name;
  const auto put = [&](const void* bytes, std::size_t n) {
    if (std::size_t(start + kLinearKeyScratch - at) < n) raise_key_too_long();
    std::memcpy(at, bytes, n);
    at += n;
  };
  if (ref.ref_kind == rk_global) {
    const std::string_view nspace = rt_var_string_view(rt_name_utils_ref_namespace(ref));
    put("|", 1);
    put(nspace.data(), nspace.size());
    put("|", 1);
  }
  if (ref.name) put(rt_var_string_bytes(ref.name), rt_var_string_length(ref.name));
  const auto name_length = uint16_t(at - name);
  std::memcpy(start + kKeyTreeKeyOffset, &name_length, sizeof name_length);
  for (int i = 0; i < ref.count; ++i) {
    uint8_t encoded[kMaxEncodedSubscript];
    put(encoded, rt_gbl_key_encode_subscript(encoded, ref.subscripts[i]));
  }
  return std::size_t(at - start);
}

KeyTreeNode* rt_linear_new_node(RefRecord& ref, SharedDynMem& area) {
  LinearKeyBuffer scratch;
  const std::size_t length = rt_linear_make_key(ref, scratch.image());
  return rt_linear_node_from_image(scratch.image(), length, area);
}

KeyTreeNode* rt_linear_node_from_image(const KeyTreeNode* image, std::size_t length, SharedDynMem& area) {
  void* payload = dynmem_alloc(area, uint32_t(length));
  if (!payload) return nullptr;
  std::memcpy(payload, image, length);
  auto* node = static_cast<KeyTreeNode*>(payload);
  node->parent = node->greater = node->smaller = node->payload = kNullOffset;
  node->colour = kKeyTreeRed;
  return node;
}

std::size_t rt_linear_rename_key(const KeyTreeNode* node, std::string_view name, KeyTreeNode* image) {
  const KeyView from = view_of(node);
  const std::size_t subscripts = rt_gbl_key_length(from.count, from.subscripts);
  auto* const start = reinterpret_cast<unsigned char*>(image);
  const std::size_t length = kKeyTreeKeyOffset + sizeof(uint16_t) + name.size() + subscripts;
  if (length > kLinearKeyScratch) raise_key_too_long();
  image->subscript_count = node->subscript_count;
  const auto name_length = uint16_t(name.size());
  std::memcpy(start + kKeyTreeKeyOffset, &name_length, sizeof name_length);
  std::memcpy(start + kKeyTreeKeyOffset + sizeof name_length, name.data(), name.size());
  std::memmove(start + length - subscripts, from.subscripts, subscripts);
  return length;
}

int rt_linear_compare_key(const KeyTreeNode* key, const KeyTreeNode* node, bool null_last) {
  const KeyView k = view_of(key);
  const KeyView n = view_of(node);
  if (const int c = compare_names(n.name, k.name)) return c;
  const uint8_t* a = n.subscripts;
  const uint8_t* b = k.subscripts;
  for (int i = 0; i < n.count && i < k.count; ++i) {
    if (null_last && i == k.count - 1) return -1;
    if (const int c = rt_gbl_key_compare_subscript(a, b)) return c;
    a = next_subscript(a);
    b = next_subscript(b);
  }
  return sign(n.count - k.count);
}

int rt_linear_key_is_descendant(const KeyTreeNode* a, const KeyTreeNode* b) {
  const KeyView below = view_of(a);
  const KeyView above = view_of(b);
  if (below.count <= above.count || compare_names(below.name, above.name) != 0) return 0;
  const uint8_t* s = below.subscripts;
  const uint8_t* t = above.subscripts;
  for (int i = 0; i < above.count; ++i) {
    if (rt_gbl_key_compare_subscript(s, t) != 0) return 0;
    s = next_subscript(s);
    t = next_subscript(t);
  }
  return 1;
}

const KeyTreeOrder& rt_linear_key_order() { return kLinearKeyOrder; }

KeyTreeNode* dynmem_tree_next_key(const SharedDynMem& area, int32_t root, RefRecord& ref) {
  LinearKeyBuffer key;
  rt_linear_make_key(ref, key.image());
  return dynmem_tree_next(area, root, key.image(), kLinearKeyOrder);
}

KeyTreeNode* dynmem_tree_prev_key(const SharedDynMem& area, int32_t root, RefRecord& ref) {
  LinearKeyBuffer key;
  rt_linear_make_key(ref, key.image());
  return dynmem_tree_prev(area, root, key.image(), ends_with_empty(ref), kLinearKeyOrder);
}

KeyTreeNode* dynmem_tree_find_key(const SharedDynMem& area, int32_t root, RefRecord& ref) {
  LinearKeyBuffer key;
  rt_linear_make_key(ref, key.image());
  return dynmem_tree_find(area, root, key.image(), kLinearKeyOrder);
}

}  // namespace kovra
