// The header of a backup file read for $VIEW: its description and its database list.
#include <algorithm>
#include <vector>

#include "engine/storage/backup/rt_backup.h"
#include "engine/storage/backup/rt_backup_file.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

// Tested before a name is added, so the list may pass it by one name: 32733 bytes plus a comma and
// 31 bytes make 32765, still within a string's 32767.
constexpr size_t kNamesLimit = 32734;

// Opens the file and reads its header: "" and the open descriptor, or the error text.
std::string open_header(const std::string& path, int& fd, BackupFileHeader& header, uint64_t& size) {
  int error = 0;
  // A path at or over the limit is not opened at all and gives the same text as a failed open.
  fd = path.size() >= kBackupPathLimit ? -1 : platform_file_open(path, FileAccess::read_only, error);
  if (fd < 0) return "1,Failed to open file.";
  uint8_t bytes[kBackupHeaderSize];
  if (!platform_file_read_at(fd, 0, bytes, sizeof bytes, error) || !platform_file_size(fd, size, error))
    return "2,Failed to read file.";
  if (!rt_backup_decode_header(bytes, header)) return "3,Invalid backup file signature.";
  return "";
}

}  // namespace

std::string rt_backup_file_info(const std::string& path) {
  int fd = -1;
  BackupFileHeader header;
  uint64_t size = 0;
  const std::string failure = open_header(path, fd, header, size);
  // Takes the descriptor before the failure is tested, because open_header can fail on the read or
  // the signature with the file already open.
  const ScopedFile file(fd);
  if (!failure.empty()) return failure;
  // Any kind other than full is shown as DIFF; nothing after the header is read or checked here.
  return "0," + std::string(kBackupSignature) + "," + (header.kind == backup_full ? "FULL" : "DIFF") + "," +
         std::to_string(header.id) + "," + std::to_string(header.databases) + "," + header.date;
}

std::string rt_backup_check_file(const std::string& path) {
  int fd = -1;
  BackupFileHeader header;
  uint64_t size = 0;
  const std::string failure = open_header(path, fd, header, size);
  const ScopedFile file(fd);
  if (!failure.empty()) return failure;
  // Bounds the count by the real file size before it sizes a buffer: 2 databases need at least 188
  // + 46 * 2 + 4 = 284 bytes. The sign is tested first, as a negative count would turn into a huge
  // unsigned one.
  if (header.databases < 0 || rt_backup_min_size(uint64_t(header.databases)) > size) return "2,Failed to read file.";
  std::vector<uint8_t> list(kBackupDatabaseRecordSize * size_t(header.databases));
  int error = 0;
  if (!platform_file_read_at(fd, kBackupHeaderSize, list.data(), list.size(), error)) return "2,Failed to read file.";
  std::string names;
  for (int32_t k = 0; k < header.databases && names.size() < kNamesLimit; ++k) {
    BackupDatabaseRecord record;
    if (!rt_backup_decode_database(list.data() + size_t(k) * kBackupDatabaseRecordSize, record))
      return "2,Failed to read file.";
    if (k > 0) names += ',';
    names += record.name;
  }
  return names;
}

}  // namespace kovra
