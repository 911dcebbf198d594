// The backup file's layout: the 188-byte header, a 38-byte record per database, one zlib
// stream of 8204-byte block records ending with the terminator, a uint64 size per
// database and a uint32 checksum (the raw CRC-32 step from 0) over every byte before it.
// Integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/files/db_struct.h"

namespace kovra {

inline constexpr size_t kBackupHeaderSize = 188;
inline constexpr size_t kBackupDatabaseRecordSize = 38;
inline constexpr size_t kBackupBlockRecordSize = 12 + kBlockSize;
inline constexpr char kBackupSignature[] = "Kovra backup file";
inline constexpr size_t kBackupSignatureBytes = sizeof kBackupSignature;  // with its NUL
inline constexpr size_t kBackupNameField = 32;
inline constexpr size_t kBackupPathLimit = 260;  // characters of a backup file's path
// Database indices a backup file may name: the table's capacity.
inline constexpr int32_t kBackupDatabaseCapacity = 255;

enum BackupKind : int32_t { backup_full = 1, backup_differential = 2 };

struct BackupFileHeader {
  int32_t kind = 0;
  std::string date;  // "dd.mm.yyyy"
  int64_t id = 0;
  int32_t databases = 0;
};

struct BackupDatabaseRecord {
  int32_t index = 0;
  std::string name;
};

// The header's 188 bytes and their reading back; false when the signature differs.
std::vector<uint8_t> rt_backup_encode_header(const BackupFileHeader& header);
bool rt_backup_decode_header(const uint8_t* bytes, BackupFileHeader& header);

// One database record's 38 bytes; decoding checks the name (1 to 31 bytes, its length
// field, NUL-terminated) and the index (0 to the capacity).
void rt_backup_encode_database(const BackupDatabaseRecord& record, uint8_t* out);
bool rt_backup_decode_database(const uint8_t* bytes, BackupDatabaseRecord& record);

// A block record's header fields (the page follows at offset 12).
inline void rt_backup_record_put(uint8_t* record, int32_t database, int64_t block) {
  std::memcpy(record, &database, 4);
  std::memcpy(record + 4, &block, 8);
}
inline int32_t rt_backup_record_database(const uint8_t* record) {
  int32_t database;
  std::memcpy(&database, record, 4);
  return database;
}
inline int64_t rt_backup_record_block(const uint8_t* record) {
  int64_t block;
  std::memcpy(&block, record + 4, 8);
  return block;
}

// The smallest file that can hold D databases: header, list, sizes, checksum.
inline uint64_t rt_backup_min_size(uint64_t databases) {
  return kBackupHeaderSize + (kBackupDatabaseRecordSize + 8) * databases + 4;
}

}  // namespace kovra
