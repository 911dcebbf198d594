// Collation tables: sort weights and case maps, built in or loaded from nat/<Locale>.N.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

inline constexpr size_t kCollationFileSize = 768;

struct CollationTables {
  uint8_t weights[256];  // a permutation: the sort position of each code
  uint8_t upper[256];
  uint8_t lower[256];
};
static_assert(sizeof(CollationTables) == kCollationFileSize);

// Identity weights; a-z and A-Z map to each other, every other code to itself.
const CollationTables& collation_builtin();

// The path the collation of `locale` is read from: nat/<locale>.N in the installation
// folder, or nat/<locale>.n when only that exists.
std::string collation_file_path(const std::string& locale);

// Loads nat/<locale>.N: exactly 768 bytes whose weights are a permutation (a repeated
// weight would make two different strings one subscript). On failure logs that the
// built-in collation is used, puts the built-in tables in `tables` and returns false.
bool shm_load_collation(const std::string& locale, CollationTables& tables);

// The tables in force in this process, pointing into their owner.
struct ActiveCollation {
  const uint8_t* weights;
  const uint8_t* inverse_weights;  // for each weight, the code that has it
  const uint8_t* upper;
  const uint8_t* lower;
};

// The held ServerBlock's tables, else the built-in ones.
ActiveCollation collation_active();

// Bytes mapped through the upper-case table in force; `out` may be `in`.
void collation_upper(const char* in, size_t n, char* out);
std::string collation_upper(std::string_view text);

}  // namespace kovra
