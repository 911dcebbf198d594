// The collation file on disk: 768 bytes, the sort weights, the upper-case map and the
// lower-case map of the 256 codes, in that order.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kovra {

using CodeTable = std::array<uint8_t, 256>;

struct CollationFileTables {
  CodeTable weights{};  // the sort position of each code
  CodeTable upper{};
  CodeTable lower{};
};

enum class CollationFileResult { ok, open_failed, transfer_failed };

// Reads the first 768 bytes of a file; bytes after them are not read. `tables` is
// written only on success; transfer_failed for a file shorter than 768 bytes.
CollationFileResult ce_read_collation_file(const std::string& path, CollationFileTables& tables);

// Writes the 768 bytes to a temporary file beside `path`, syncs it, renames it over
// `path` and syncs the folder: a failure leaves the previous file as it was.
// open_failed when the temporary file cannot be made.
CollationFileResult ce_write_collation_file(const std::string& path, const CollationFileTables& tables);

}  // namespace kovra
