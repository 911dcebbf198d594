#include "engine/core/db_collation.h"

#include <array>
#include <cstring>

namespace kovra {

namespace {

CollationTables make_builtin() {
  CollationTables t{};
  for (int c = 0; c < 256; ++c) {
    t.weights[c] = uint8_t(c);
    t.upper[c] = uint8_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    t.lower[c] = uint8_t(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}

const uint8_t* builtin_inverse_weights() {
  static const auto inverse = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[collation_builtin().weights[c]] = uint8_t(c);
    return t;
  }();
  return inverse.data();
}

ActiveCollation builtin_active() {
  const CollationTables& builtin = collation_builtin();
  return {builtin.weights, builtin_inverse_weights(), builtin.upper, builtin.lower};
}

ActiveCollation& active_tables() {
  static ActiveCollation active = builtin_active();
  return active;
}

}  // namespace

const CollationTables& collation_builtin() {
  static const CollationTables builtin = make_builtin();
  return builtin;
}

ActiveCollation collation_active() { return active_tables(); }

void collation_set_active(const ActiveCollation* tables) {
  active_tables() = tables ? *tables : builtin_active();
}

void collation_upper(const char* in, size_t n, char* out) {
  const uint8_t* upper = collation_active().upper;
  for (size_t i = 0; i < n; ++i) out[i] = char(upper[uint8_t(in[i])]);
}

std::string collation_upper(std::string_view text) {
  std::string out(text.size(), '\0');
  collation_upper(text.data(), text.size(), out.data());
  return out;
}

}  // namespace kovra
