/*
 * Builds the default collation tables at compile time and keeps a per-process record of pointers
 * to the tables in force. The case mappings read that record on each call, so they follow
 * whichever tables were set last.
 */
#include "engine/core/db_collation.h"

#include <array>
#include <cstring>

namespace kovra {

namespace {

constexpr CollationTables make_builtin() {
  CollationTables t{};
  for (int c = 0; c < 256; ++c) {
    t.weights[c] = uint8_t(c);
    t.upper[c] = uint8_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    t.lower[c] = uint8_t(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}

constexpr CollationTables kBuiltin = make_builtin();

// Needs weights to be a permutation: a code 65 with weight 200 gives t[200] = 65, and a shared
// weight would keep just the highest code.
constexpr std::array<uint8_t, 256> make_inverse(const uint8_t* weights) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[weights[c]] = uint8_t(c);
  return t;
}

constexpr std::array<uint8_t, 256> kBuiltinInverse = make_inverse(kBuiltin.weights);

constexpr ActiveCollation kBuiltinActive{kBuiltin.weights, kBuiltinInverse.data(), kBuiltin.upper, kBuiltin.lower};

}  // namespace

constinit ActiveCollation collation_detail::active = kBuiltinActive;

const CollationTables& collation_builtin() { return kBuiltin; }

// Copies the four pointers, not the tables, which must therefore outlive their use here.
void collation_set_active(const ActiveCollation* tables) { collation_detail::active = tables ? *tables : kBuiltinActive; }

namespace {

void map_through(const uint8_t* table, const char* in, size_t n, char* out) {
  // Without the cast, a signed char above 0x7F would give a negative index.
  for (size_t i = 0; i < n; ++i) out[i] = char(table[uint8_t(in[i])]);
}

}  // namespace

void collation_upper(const char* in, size_t n, char* out) { map_through(collation_active().upper, in, n, out); }

void collation_lower(const char* in, size_t n, char* out) { map_through(collation_active().lower, in, n, out); }

std::string collation_upper(std::string_view text) {
  std::string out(text.size(), '\0');
  collation_upper(text.data(), text.size(), out.data());
  return out;
}

}  // namespace kovra
