/*
 * Converts a backup file's header and database records between structs and fixed byte layouts.
 * Each field is copied on its own at an explicit offset, so struct padding never reaches the file.
 * The encoders cut text that is too long, and the decoders bound each text read by its field.
 */
#include "engine/storage/backup/rt_backup_file.h"

#include <algorithm>

namespace kovra {

std::vector<uint8_t> rt_backup_encode_header(const BackupFileHeader& header) {
  std::vector<uint8_t> bytes(kBackupHeaderSize, 0);
  std::memcpy(bytes.data(), kBackupSignature, kBackupSignatureBytes);
  std::memcpy(bytes.data() + 32, &header.kind, 4);
  // At most 11 of the date field's 12 bytes are filled, so the zeroed buffer supplies the closing
  // NUL.
  std::memcpy(bytes.data() + 36, header.date.data(), std::min<size_t>(header.date.size(), 11));
  std::memcpy(bytes.data() + 48, &header.id, 8);
  std::memcpy(bytes.data() + 56, &header.databases, 4);
  return bytes;
}

bool rt_backup_decode_header(const uint8_t* bytes, BackupFileHeader& header) {
  if (std::memcmp(bytes, kBackupSignature, kBackupSignatureBytes) != 0) return false;
  std::memcpy(&header.kind, bytes + 32, 4);
  const char* date = reinterpret_cast<const char*>(bytes + 36);
  header.date.assign(date, strnlen(date, 12));
  std::memcpy(&header.id, bytes + 48, 8);
  std::memcpy(&header.databases, bytes + 56, 4);
  return true;
}

void rt_backup_encode_database(const BackupDatabaseRecord& record, uint8_t* out) {
  std::memset(out, 0, kBackupDatabaseRecordSize);
  // Cut to 31 bytes so that a NUL remains in the 32-byte name field; the record is 4 + 2 + 32 = 38
  // bytes.
  const uint16_t length = uint16_t(std::min(record.name.size(), kBackupNameField - 1));
  std::memcpy(out, &record.index, 4);
  std::memcpy(out + 4, &length, 2);
  std::memcpy(out + 6, record.name.data(), length);
}

bool rt_backup_decode_database(const uint8_t* bytes, BackupDatabaseRecord& record) {
  uint16_t length = 0;
  std::memcpy(&record.index, bytes, 4);
  std::memcpy(&length, bytes + 4, 2);
  const char* name = reinterpret_cast<const char*>(bytes + 6);
  const size_t stored = strnlen(name, kBackupNameField);
  // A stored length of 32 means that no NUL was found within the field.
  if (stored == kBackupNameField || stored == 0 || stored != length) return false;
  if (record.index < 0 || record.index > kBackupDatabaseCapacity) return false;
  record.name.assign(name, stored);
  return true;
}

}  // namespace kovra
