// Collation tables: sort weights and case maps, built in or (by storage, from
// nat/<Locale>.N into the ServerBlock) loaded, and the ones in force in this process.
#pragma once

#include <cstdint>
#include <cstddef>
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

// The tables in force in this process, pointing into their owner.
struct ActiveCollation {
  const uint8_t* weights;
  const uint8_t* inverse_weights;  // for each weight, the code that has it
  const uint8_t* upper;
  const uint8_t* lower;
};

namespace collation_detail {
extern constinit ActiveCollation active;
}

// The tables made active, else the built-in ones: a per-process record, so that a key
// comparison reads no shared memory to find them.
inline const ActiveCollation& collation_active() { return collation_detail::active; }
// Makes the tables at these places (the held ServerBlock's) the ones in force; null puts
// the built-in ones back. Storage calls it as the process takes up and gives up its
// ServerBlock; a change of the tables in place is seen at once.
void collation_set_active(const ActiveCollation* tables);

// Bytes mapped through the upper-case or lower-case table in force; `out` may be `in`.
void collation_upper(const char* in, size_t n, char* out);
std::string collation_upper(std::string_view text);
void collation_lower(const char* in, size_t n, char* out);

}  // namespace kovra
