// Database names the process's database table knows while a HeldDatabases lives, in
// place of an instance's table: the namespace lookups of the code under test find them
// at their index in the list. The table held before is put back when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/files/db_config_local.h"
#include "engine/storage/files/db_config_table.h"

namespace kovra::test {

class HeldDatabases {
 public:
  explicit HeldDatabases(const std::vector<std::string>& names) {
    std::vector<DatabaseConfig> databases;
    for (const std::string& name : names) databases.push_back(DatabaseConfig{name, false, true, false, true, false, {}});
    bytes_.assign(db_config_measure(databases) / sizeof(uint64_t) + 1, 0);
    auto* table = reinterpret_cast<DatabaseTable*>(bytes_.data());
    db_config_fill(table, databases);
    before_ = std::exchange(db_config_table(), table);
  }
  ~HeldDatabases() { db_config_table() = before_; }
  HeldDatabases(const HeldDatabases&) = delete;
  HeldDatabases& operator=(const HeldDatabases&) = delete;

 private:
  std::vector<uint64_t> bytes_;
  DatabaseTable* before_ = nullptr;
};

}  // namespace kovra::test
