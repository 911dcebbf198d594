// A backup file opened for a restore: the checksum pass, the layout read and checked
// (nothing in it is trusted before), and the block records inflated one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/backup/rt_backup_file.h"

namespace kovra {

struct RestoreFile {
  int fd = -1;
  uint64_t size = 0;
  BackupFileHeader header;
  std::vector<BackupDatabaseRecord> databases;
  std::vector<uint64_t> sizes;  // bytes, in the order of `databases`

  RestoreFile() = default;
  RestoreFile(const RestoreFile&) = delete;
  RestoreFile& operator=(const RestoreFile&) = delete;
  ~RestoreFile();

  uint64_t blocks_start() const { return kBackupHeaderSize + kBackupDatabaseRecordSize * databases.size(); }
  uint64_t sizes_start() const { return size - 8 * databases.size() - 4; }
};

// Opens the file and reads its header: 0, 4 (no such file) or 5 (short, unreadable, not
// a backup file).
int rt_restore_open(const std::string& path, RestoreFile& file);
// The checksum over every byte but the last 4: 0, 6 (a read failed) or 7 (differs).
int rt_restore_check_crc(const RestoreFile& file);
// The database list and the sizes: 0 or 6. D must fit the file, each record must hold a
// name of 1 to 31 bytes and an index within the table's capacity, no index twice, and
// every size a whole number of MB.
int rt_restore_read_layout(RestoreFile& file);

// The block records in order, each handed over once whole (the record's 8204 bytes):
// 0, or 6 when a read fails, the stream does not inflate, ends early or goes on past
// its terminator, or a record names a database not in the file or a block at or past
// that database's size. `between` runs before each piece (the safe point and Ctrl-C).
using RestoreRecordVisitor = std::function<void(size_t database, const uint8_t* record)>;
int rt_restore_scan_blocks(const RestoreFile& file, const RestoreRecordVisitor& visit,
                           const std::function<void()>& between);

}  // namespace kovra
