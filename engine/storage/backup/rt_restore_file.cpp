/*
 * Reads a backup file in stages that share one RestoreFile: opening fills fd, size and header, the
 * layout pass fills databases and sizes, and the block scan uses both lists to check its records.
 * The layout must come before the scan, because blocks_start and sizes_start are computed from the
 * number of databases. From the front, a file holds the header, the database records, the deflated
 * block records, 8 bytes of size per database and a 4-byte checksum.
 */
#include "engine/storage/backup/rt_restore_file.h"

#include <zlib.h>

#include <algorithm>
#include <set>

#include "engine/storage/base/db_crc32.h"
#include "platform/file_io.h"

namespace kovra {

namespace {

constexpr size_t kCrcPiece = 2048;
constexpr size_t kPiece = 16384;
constexpr int kBadFile = 6;

// Ends the inflate stream on every way out.
class Inflater {
 public:
  // The stream is zeroed first, which tells zlib to use its own allocator and that no input is
  // waiting yet.
  Inflater() { ok_ = inflateInit(&stream_) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

}  // namespace

RestoreFile::~RestoreFile() {
  if (fd >= 0) platform_file_close(fd);
}

int rt_restore_open(const std::string& path, RestoreFile& file) {
  int error = 0;
  file.fd = platform_file_open(path, FileAccess::read_only, error);
  if (file.fd < 0) return 4;
  uint8_t head[kBackupHeaderSize];
  // The size test comes before the read, so a file shorter than the header is never decoded from a
  // partly filled buffer.
  if (!platform_file_size(file.fd, file.size, error) || file.size < kBackupHeaderSize ||
      !platform_file_read_at(file.fd, 0, head, sizeof head, error) || !rt_backup_decode_header(head, file.header))
    return 5;
  return 0;
}

int rt_restore_check_crc(const RestoreFile& file) {
  // Keeps the subtraction of 4 below from wrapping round.
  if (file.size < kBackupHeaderSize + 4) return kBadFile;
  std::vector<uint8_t> piece(kBackupHeaderSize);
  int error = 0;
  uint32_t crc = 0;
  uint64_t at = 0;
  const uint64_t end = file.size - 4;
  while (at < end) {
    // The header is a piece of its own, then come pieces of 2048 and a shorter last one: 5000
    // bytes after the header go as 2048, 2048 and 904.
    const size_t n = size_t(std::min<uint64_t>(at == 0 ? kBackupHeaderSize : kCrcPiece, end - at));
    piece.resize(n);
    if (!platform_file_read_at(file.fd, at, piece.data(), n, error)) return kBadFile;
    crc = rt_crc32_update(piece.data(), n, crc);
    at += n;
  }
  uint32_t stored = 0;
  if (!platform_file_read_at(file.fd, end, &stored, sizeof stored, error)) return kBadFile;
  return stored == crc ? 0 : 7;
}

int rt_restore_read_layout(RestoreFile& file) {
  const int32_t count = file.header.databases;
  // A negative count would turn huge when cast to size_t, so both tests precede the allocations
  // sized by it.
  if (count < 0 || rt_backup_min_size(uint64_t(count)) > file.size) return kBadFile;
  std::vector<uint8_t> list(kBackupDatabaseRecordSize * size_t(count));
  int error = 0;
  if (!platform_file_read_at(file.fd, kBackupHeaderSize, list.data(), list.size(), error)) return kBadFile;
  std::set<int32_t> indices;
  // Must precede the call to sizes_start(), which counts this vector: with 3 databases the sizes
  // begin 28 bytes before the file's end.
  file.databases.resize(size_t(count));
  for (size_t k = 0; k < size_t(count); ++k) {
    BackupDatabaseRecord& record = file.databases[k];
    if (!rt_backup_decode_database(list.data() + k * kBackupDatabaseRecordSize, record)) return kBadFile;
    if (!indices.insert(record.index).second) return kBadFile;
  }
  file.sizes.resize(size_t(count));
  if (count > 0 && !platform_file_read_at(file.fd, file.sizes_start(), file.sizes.data(), 8 * size_t(count), error))
    return kBadFile;
  for (const uint64_t size : file.sizes)
    if (size % kMbBytes != 0) return kBadFile;
  return 0;
}

int rt_restore_scan_blocks(const RestoreFile& file, const RestoreRecordVisitor& visit,
                           const std::function<void()>& between) {
  Inflater inflater;
  if (!inflater.ok()) return kBadFile;
  z_stream& z = inflater.stream();
  std::vector<uint8_t> in(kPiece);
  std::vector<uint8_t> window(kPiece);
  std::vector<uint8_t> record;
  // Enough for good: less than one record is carried over and a window adds at most kPiece bytes.
  record.reserve(kBackupBlockRecordSize + kPiece);
  uint64_t at = file.blocks_start();
  const uint64_t end = file.sizes_start();
  bool terminated = false;
  int status = Z_OK;
  int error = 0;
  while (status != Z_STREAM_END) {
    if (at >= end) return kBadFile;  // the stream ends before its end mark
    const size_t n = size_t(std::min<uint64_t>(kPiece, end - at));
    if (!platform_file_read_at(file.fd, at, in.data(), n, error)) return kBadFile;
    at += n;
    z.next_in = in.data();
    z.avail_in = uInt(n);
    do {
      if (between) between();
      z.next_out = window.data();
      z.avail_out = uInt(window.size());
      status = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR only means no progress was possible, as when the last call filled the window
      // exactly and used up the input; the outer loop then reads more.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return kBadFile;
      record.insert(record.end(), window.data(), window.data() + (window.size() - z.avail_out));
      size_t used = 0;
      while (record.size() - used >= kBackupBlockRecordSize) {
        const uint8_t* r = record.data() + used;
        used += kBackupBlockRecordSize;
        if (terminated) return kBadFile;  // records after the terminator
        const int32_t database = rt_backup_record_database(r);
        const int64_t block = rt_backup_record_block(r);
        if (database == -1) {
          terminated = true;
          continue;
        }
        size_t k = 0;
        while (k < file.databases.size() && file.databases[k].index != database) ++k;
        if (k == file.databases.size() || block < 0 || uint64_t(block) >= file.sizes[k] / kBlockSize)
          return kBadFile;
        // Gets the position in file.databases, not the database's index, and bytes that are valid
        // only during the call. Records ahead of a bad one have been visited by the time 6 is
        // returned.
        visit(k, r);
      }
      // The tail of an unfinished record stays for the next window: 16384 bytes hold one record of
      // 8204 and leave 8180.
      record.erase(record.begin(), record.begin() + std::ptrdiff_t(used));
    } while (status != Z_STREAM_END && z.avail_out == 0);
    if (status == Z_STREAM_END && (z.avail_in != 0 || at != end)) return kBadFile;  // bytes after the stream
  }
  // Leftover bytes here are a record cut short, or a fragment after the terminator.
  return terminated && record.empty() ? 0 : kBadFile;
}

}  // namespace kovra
