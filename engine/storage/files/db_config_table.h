// The database table this process holds: the instance's shared one once db_config_open
// attached it, or one a test filled itself for code that looks databases up by name
// without an instance. db_config_local.cpp and the tests share it.
#pragma once

#include "engine/storage/files/db_config_local.h"

namespace kovra {

// Null while the process holds none.
inline DatabaseTable*& db_config_table() {
  static DatabaseTable* table = nullptr;
  return table;
}

}  // namespace kovra
